#!/usr/bin/env python3
"""Writes a ZIP archive for the import tests.

make_zip.py OUT ENTRIES.json, where ENTRIES is a list of:
  {"name": "...", "data": "text", "data_hex": "00ff", "deflate": true,
   "bad_crc": true,            # store a wrong CRC-32 in both headers
   "declared_size": N,         # declare N uncompressed bytes in both headers
   "symlink": true,            # a Unix symbolic link to the data
   "cp437": true}              # the name in code page 437, not flagged UTF-8
                               # (as archivers of old Windows wrote it)
A name past ASCII is otherwise written as zipfile writes it: UTF-8, flagged
so with general-purpose bit 11.
"""
import json
import struct
import sys
import zipfile


class Cp437Info(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits & ~0x800


def main():
    out, entries_path = sys.argv[1], sys.argv[2]
    with open(entries_path, encoding="utf-8") as f:
        entries = json.load(f)
    patches = []
    with zipfile.ZipFile(out, "w") as archive:
        for entry in entries:
            method = zipfile.ZIP_DEFLATED if entry.get("deflate", True) else zipfile.ZIP_STORED
            info = (Cp437Info if entry.get("cp437") else zipfile.ZipInfo)(entry["name"])
            info.compress_type = method
            if entry.get("symlink"):
                info.create_system = 3
                info.external_attr = 0o120777 << 16
            if "data_hex" in entry:
                data = bytes.fromhex(entry["data_hex"])
            else:
                data = entry.get("data", "").encode("utf-8")
            archive.writestr(info, data)
            patches.append((info, entry))
    with open(out, "r+b") as f:
        data = bytearray(f.read())
        for info, entry in patches:
            local = info.header_offset
            central = -1
            # Find this entry's central record by its local header offset.
            pos = 0
            while True:
                pos = data.find(b"PK\x01\x02", pos)
                if pos < 0:
                    break
                if struct.unpack_from("<I", data, pos + 42)[0] == local:
                    central = pos
                    break
                pos += 4
            if entry.get("bad_crc"):
                crc = struct.unpack_from("<I", data, local + 14)[0] ^ 0xFFFFFFFF
                struct.pack_into("<I", data, local + 14, crc)
                struct.pack_into("<I", data, central + 16, crc)
            if "declared_size" in entry:
                struct.pack_into("<I", data, local + 22, entry["declared_size"])
                struct.pack_into("<I", data, central + 24, entry["declared_size"])
        f.seek(0)
        f.write(data)


if __name__ == "__main__":
    main()
