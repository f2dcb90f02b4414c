// Writes the installation manifest of an assembled runtime folder as a C++
// source file: every file under the folder with its size and SHA-256 digest,
// sorted by path component by component.
//
// Usage: install_manifest <runtime folder> <output.cpp> [--external NAME]...
//
// A symbolic link is recorded with what it points to. A link that leaves the
// folder is refused, since the installation check would refuse it at every
// start, unless it is named with --external: such a link (the system's
// script runtime) is listed but left out of the check.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::vector<std::string> components;
  std::string sha256;
  std::uint64_t bytes = 0;
};

bool inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == file.end() || *r != *f) return false;
  return true;
}

std::string c_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out + "\"";
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: install_manifest <runtime folder> <output.cpp> [--external NAME]...\n";
    return 2;
  }
  std::set<std::string> external;
  for (int i = 3; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag != "--external" || i + 1 >= argc) {
      std::cerr << "install_manifest: unexpected argument " << flag << "\n";
      return 2;
    }
    external.insert(argv[++i]);
  }

  const fs::path root = fs::canonical(argv[1]);
  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& item = *it;
    if (item.is_directory() && !item.is_symlink()) continue;
    Entry entry;
    const fs::path relative = item.path().lexically_relative(root);
    entry.path = relative.generic_string();
    for (const auto& part : relative) entry.components.push_back(part.string());

    const fs::path target = fs::canonical(item.path());
    if (!inside(root, target) && !external.contains(entry.path)) {
      std::cerr << "install_manifest: " << entry.path << " points outside the runtime folder\n";
      return 1;
    }
    if (!fs::is_regular_file(target)) {
      std::cerr << "install_manifest: " << entry.path << " is not a regular file\n";
      return 1;
    }
    entry.bytes = fs::file_size(target);
    auto digest = base::sha256_file_hex(target);
    if (!digest) {
      std::cerr << "install_manifest: " << entry.path << ": " << digest.error() << "\n";
      return 1;
    }
    entry.sha256 = *digest;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.components < b.components; });

  nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
  for (const auto& entry : entries)
    manifest.push_back({{"path", entry.path}, {"sha256", entry.sha256}, {"bytes", entry.bytes}});

  const fs::path output = argv[2];
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "// Generated at build time from the assembled runtime folder. Do not edit.\n"
           "#include \"app/installation_manifest.hpp\"\n\n"
           "namespace release_integrity {\n\n"
           "std::string_view installation_manifest() {\n"
           "  static constexpr char text[] =\n      "
        << c_literal(manifest.dump()) << ";\n"
        << "  return {text, sizeof text - 1};\n"
           "}\n\n"
           "}  // namespace release_integrity\n";
    if (!out.flush()) {
      std::cerr << "install_manifest: cannot write " << temporary << "\n";
      return 1;
    }
  }
  fs::rename(temporary, output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "install_manifest: " << e.what() << "\n";
    return 1;
  }
}
