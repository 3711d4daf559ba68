// tarsk_asset_pack <front-end folder> <output.cpp>: writes the source of the
// embedded asset table (see platform/asset_pack.hpp). The output is written
// only when it changes, so an unchanged bundle recompiles nothing.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/asset_pack.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarsk_asset_pack <folder> <output.cpp>\n");
    return 2;
  }
  auto packed = tarsk::platform::pack_asset_folder(argv[1]);
  if (!packed) {
    std::fprintf(stderr, "tarsk_asset_pack: %s\n", packed.error().c_str());
    return 1;
  }
  std::ostringstream source;
  tarsk::platform::write_asset_source(*packed, source);
  const std::string text = source.str();
  {
    std::ifstream old(argv[2], std::ios::binary);
    std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (old.good() && before == text) return 0;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "tarsk_asset_pack: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
