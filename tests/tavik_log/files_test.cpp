#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "files.h"

using namespace taviklog;
namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct TempDir {
    fs::path p = fs::temp_directory_path() / ("tavik_log_files_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(p); }
    ~TempDir() { fs::remove_all(p); }
};
}  // namespace

TEST(FileTree, HeaderOnlyForNewFilesAndDirsRecreated) {
    TempDir tmp;
    FileTree tree((tmp.p / "log").string());
    bool created = false;
    ASSERT_FALSE(tree.append("240305", "anchor", "line1-03", "H\n", "a\n", &created));
    EXPECT_TRUE(created);
    ASSERT_FALSE(tree.append("240305", "anchor", "line1-03", "H\n", "b\n", &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(slurp(tmp.p / "log/240305/anchor/line1-03.csv"), "H\na\nb\n");
    for (const char* d : {"anchor", "mac", "quib"}) EXPECT_TRUE(fs::is_directory(tmp.p / "log/240305" / d));

    // The day removed behind our back: made again, not an error.
    fs::remove_all(tmp.p / "log/240305");
    ASSERT_FALSE(tree.append("240305", "mac", "d39adeeb21f7", "H\n", "c\n", &created));
    EXPECT_TRUE(created);
    EXPECT_EQ(slurp(tmp.p / "log/240305/mac/d39adeeb21f7.csv"), "H\nc\n");
}

TEST(FileTree, UnopenableFileIsAnError) {
    TempDir tmp;
    FileTree tree((tmp.p / "log").string());
    fs::create_directories(tmp.p / "log/240305/anchor/x.csv");  // a directory where the file belongs
    auto err = tree.append("240305", "anchor", "x", "H\n", "a\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "open " + (tmp.p / "log/240305/anchor/x.csv").string() + ": is a directory");
}

// A volume that fills up in the middle of a record: the file keeps whole
// records only, and a new file that could not take its first record is
// gone, so that the next record makes it again with its header.
TEST(FileTree, WriteCutShortIsTakenBack) {
    struct Case {
        const char* before;  // nullptr: no file yet
        rlim_t limit;        // file size limit
        bool ok;
        const char* after;   // nullptr: no file
    };
    const Case cases[] = {
        {"H\na\n", 6, false, "H\na\n"},  // one byte of the record fits
        {"H\na\n", 7, true, "H\na\nbb\n"},
        {nullptr, 1, false, nullptr},       // not even the header
        {nullptr, 4, false, nullptr},       // the header and a part of the record
        {nullptr, 5, true, "H\nbb\n"},
    };
    auto old = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (const auto& c : cases) {
        TempDir tmp;
        FileTree tree((tmp.p / "log").string());
        fs::path file = tmp.p / "log/240305/mac/x.csv";
        if (c.before) {
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << c.before;
        }
        rlimit lim = saved;
        lim.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
        bool created = true;
        auto err = tree.append("240305", "mac", "x", "H\n", "bb\n", &created);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(!err, c.ok) << err.text();
        if (!c.ok) {
            EXPECT_EQ(err.text(), "write " + file.string() + ": file too large");
        }
        EXPECT_EQ(created, c.ok && !c.before);
        ASSERT_EQ(fs::exists(file), c.after != nullptr);
        if (c.after) {
            EXPECT_EQ(slurp(file), c.after);
        }
    }
    std::signal(SIGXFSZ, old);
}

TEST(FileTree, WithoutMacFamilyNoMacDirectory) {
    TempDir tmp;
    FileTree tree((tmp.p / "log").string(), false);
    ASSERT_FALSE(tree.append("240305", "anchor", "line1-03", "H\n", "a\n"));
    EXPECT_TRUE(fs::is_directory(tmp.p / "log/240305/anchor"));
    EXPECT_TRUE(fs::is_directory(tmp.p / "log/240305/quib"));
    EXPECT_FALSE(fs::exists(tmp.p / "log/240305/mac"));
}
