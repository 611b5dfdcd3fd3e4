// Build-time tool: turns the API document into its stored form, base64 text
// of its gzip-compressed compact JSON, written as a C++ source file.
// Usage: api_embed openapi.json out.cpp
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "base/gzip.h"

namespace {

std::string base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: api_embed openapi.json out.cpp\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::cerr << argv[1] << ": cannot read\n";
        return 1;
    }
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(text);
    } catch (const std::exception& e) {
        std::cerr << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    std::string packed = base::gzip(doc.dump(), base::kGzipSmallest);
    if (packed.empty()) {
        std::cerr << "gzip failed\n";
        return 1;
    }
    std::string stored = base64(packed);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << "// Generated at build time from openapi.json; do not edit.\n"
           "namespace api {\nextern const char kStoredDocument[];\nconst char kStoredDocument[] =\n";
    for (std::size_t i = 0; i < stored.size(); i += 100) out << "    \"" << stored.substr(i, 100) << "\"\n";
    out << "    ;\n}  // namespace api\n";
    out.close();
    if (!out) {
        std::cerr << argv[2] << ": cannot write\n";
        return 1;
    }
    return 0;
}
