// MangledEntryPoints(): reads the library's dynamic symbol table (the parent
// reads the file itself; nothing of the library runs) and looks for C++
// functions named like an entry point, in any namespace: the sign of an entry
// point defined without C linkage (in a namespace, or with a signature other
// than the header's, whose declarations carry extern "C"). A file that is no 64-bit ELF
// object, or whose tables do not fit in it, has none.
#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "report.h"

namespace dvrtools::plugin_info {

namespace {

template <typename T>
bool ReadAt(const std::string& file, uint64_t offset, T& value) {
  if (offset > file.size() || file.size() - offset < sizeof value) return false;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return true;
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string();
}

}  // namespace

std::vector<MissingSymbol> MangledEntryPoints(const std::string& path) {
  std::vector<MissingSymbol> found;
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr elf;
  if (!ReadAt(file, 0, elf) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
      elf.e_shentsize != sizeof(Elf64_Shdr)) {
    return found;
  }
  for (unsigned i = 0; i < elf.e_shnum; ++i) {
    Elf64_Shdr symbols, strings;
    if (!ReadAt(file, elf.e_shoff + uint64_t{i} * sizeof symbols, symbols) || symbols.sh_type != SHT_DYNSYM) continue;
    if (!ReadAt(file, elf.e_shoff + uint64_t{symbols.sh_link} * sizeof strings, strings)) continue;
    if (strings.sh_offset > file.size() || file.size() - strings.sh_offset < strings.sh_size) continue;
    for (uint64_t at = symbols.sh_offset; at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      if (!ReadAt(file, at, symbol)) break;
      if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(symbol.st_info) != STT_FUNC) continue;
      if (symbol.st_name >= strings.sh_size) continue;
      const char* name = file.data() + strings.sh_offset + symbol.st_name;
      const size_t length = strnlen(name, strings.sh_size - symbol.st_name);
      if (length == strings.sh_size - symbol.st_name || std::strncmp(name, "_Z", 2) != 0) continue;
      const std::string demangled = Demangle(name);
      // The plain name: before the parameters, after any namespace.
      std::string plain = demangled.substr(0, demangled.find('('));
      if (const size_t scope = plain.rfind("::"); scope != std::string::npos) plain.erase(0, scope + 2);
      for (const char* entry : kEntryNames) {
        if (plain == entry) found.push_back({entry, name, demangled});
      }
    }
  }
  return found;
}

}  // namespace dvrtools::plugin_info
