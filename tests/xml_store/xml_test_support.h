// Helpers for the XML layer's tests: nested texts, tree depth, a fresh
// temporary directory per test. Test code only; one test thread.
#ifndef DVRCORE_TESTS_XML_STORE_XML_TEST_SUPPORT_H
#define DVRCORE_TESTS_XML_STORE_XML_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace dvrtest::xml_store {

// `levels` elements <e>, each inside the previous one, the innermost holding `innermost`.
inline std::string Nested(int levels, const std::string& innermost = "") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<e>";
  text += innermost;
  for (int i = 0; i < levels; ++i) text += "</e>";
  return text;
}

// Levels of elements along the first-child-element chain, the root being level 1.
inline int ElementLevels(const TiXmlNode& document) {
  int levels = 0;
  for (const TiXmlElement* e = document.FirstChildElement(); e; e = e->FirstChildElement()) ++levels;
  return levels;
}

// The element at the end of the first-child-element chain.
inline const TiXmlElement* Innermost(const TiXmlNode& document) {
  const TiXmlElement* innermost = document.FirstChildElement();
  while (innermost && innermost->FirstChildElement()) innermost = innermost->FirstChildElement();
  return innermost;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh, empty directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "dvrcore_xml_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
  }

  std::string PathOf(const std::string& name) const { return (dir / name).string(); }

  // Every file in the directory with its content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      files[entry.path().filename().string()] = ReadFile(entry.path());
    }
    return files;
  }

  std::filesystem::path dir;
};

}  // namespace dvrtest::xml_store

#endif  // DVRCORE_TESTS_XML_STORE_XML_TEST_SUPPORT_H
