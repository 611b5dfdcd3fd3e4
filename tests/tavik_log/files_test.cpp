#include <gtest/gtest.h>
#include <sys/stat.h>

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
