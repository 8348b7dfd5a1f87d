// The shared library's dynamic symbols: every function the C header declares
// is exported, and nothing else is but the C++ facade, that is the classes
// the public headers mark NUVARI_EXPORT (their members, type information and
// virtual tables). Anything else would let an app bind to library internals
// or to the library's copy of the standard library's templates.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#ifndef NUVARI_SHARED_LIBRARY
#error "the symbol test needs the path of the shared library"
#endif

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The functions the C header declares: the identifier before the first "("
// after each NUVARI_C_API (the macro's own definition aside).
std::set<std::string> declaredFunctions(const std::string& header) {
  std::set<std::string> out;
  const std::string mark = "NUVARI_C_API";
  for (size_t at = header.find(mark); at != std::string::npos; at = header.find(mark, at + mark.size())) {
    if (at >= 8 && header.compare(at - 8, 8, "#define ") == 0) continue;
    const size_t paren = header.find('(', at);
    if (paren == std::string::npos) break;
    size_t end = paren;
    while (end > at && header[end - 1] == ' ') --end;
    size_t begin = end;
    while (begin > at && isIdentifierChar(header[begin - 1])) --begin;
    out.insert(header.substr(begin, end - begin));
  }
  return out;
}

// The classes and structs a public header marks NUVARI_EXPORT.
std::set<std::string> exportedClasses(const std::string& header) {
  std::set<std::string> out;
  for (const std::string keyword : {"class NUVARI_EXPORT ", "struct NUVARI_EXPORT "}) {
    for (size_t at = header.find(keyword); at != std::string::npos; at = header.find(keyword, at + 1)) {
      size_t end = at + keyword.size();
      while (end < header.size() && isIdentifierChar(header[end])) ++end;
      out.insert(header.substr(at + keyword.size(), end - at - keyword.size()));
    }
  }
  return out;
}

std::string demangle(const std::string& symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return symbol;
  std::string out(text);
  std::free(text);
  return out;
}

// The defined dynamic symbols of the library, as nm prints them.
std::vector<std::string> dynamicSymbols(const std::string& library) {
  std::vector<std::string> out;
  const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[8192];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    const size_t space = text.find(' ');
    if (space != std::string::npos) out.push_back(text.substr(0, space));
  }
  pclose(pipe);
  return out;
}

TEST(SharedSymbolsTest, OnlyTheCInterfaceAndTheFacadeAreExported) {
  const std::filesystem::path headers(NUVARI_PUBLIC_HEADERS);
  const std::set<std::string> declared = declaredFunctions(readFile((headers / "nuvari_c.h").string()));
  ASSERT_GT(declared.size(), 40u);
  for (const std::string& name : declared) ASSERT_EQ(name.rfind("nuvari_", 0), 0u) << name;

  std::set<std::string> publicClasses;
  for (const auto& entry : std::filesystem::directory_iterator(headers)) {
    for (const std::string& name : exportedClasses(readFile(entry.path().string())))
      publicClasses.insert(name);
  }
  ASSERT_TRUE(publicClasses.count("Nuvari"));
  ASSERT_TRUE(publicClasses.count("NuvariConfig"));

  const std::vector<std::string> symbols = dynamicSymbols(NUVARI_SHARED_LIBRARY);
  ASSERT_FALSE(symbols.empty()) << "nm listed nothing for " << NUVARI_SHARED_LIBRARY;

  std::set<std::string> exportedC;
  std::vector<std::string> unexpected;
  for (const std::string& symbol : symbols) {
    if (symbol.rfind("_Z", 0) != 0) {
      if (declared.count(symbol)) {
        exportedC.insert(symbol);
      } else {
        unexpected.push_back(symbol);
      }
      continue;
    }
    std::string name = demangle(symbol);
    for (const char* prefix : {"typeinfo name for ", "typeinfo for ", "vtable for "}) {
      if (name.rfind(prefix, 0) == 0) name = name.substr(std::string(prefix).size());
    }
    bool allowed = false;
    for (const std::string& cls : publicClasses) {
      const std::string qualified = "nuvari::" + cls;
      if (name == qualified || name.rfind(qualified + "::", 0) == 0) allowed = true;
    }
    if (!allowed) unexpected.push_back(name);
  }

  std::string missing;
  for (const std::string& name : declared) {
    if (!exportedC.count(name)) missing += name + " ";
  }
  EXPECT_EQ(missing, "") << "declared in nuvari_c.h but not exported";
  std::string extra;
  for (const std::string& name : unexpected) extra += name + "\n";
  EXPECT_EQ(extra, "") << "exported but no part of the public interface";
}

}  // namespace
