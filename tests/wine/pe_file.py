"""Reads what the tests need from a Windows PE executable: its subsystem,
the DLLs it imports and its resources, without any Windows tool."""

import struct

RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 10, 14, 16, 24


class PeFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError(f"{path}: not an executable")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE header")
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", d, pe + 4)
        self.machine = machine
        opt = pe + 24
        magic = struct.unpack_from("<H", d, opt)[0]
        is64 = magic == 0x20B
        self.subsystem = struct.unpack_from("<H", d, opt + 68)[0]
        directories = opt + (112 if is64 else 96)
        self._dirs = [struct.unpack_from("<II", d, directories + 8 * i) for i in range(16)]
        self._sections = []
        table = opt + optional_size
        for i in range(sections):
            name, vsize, vaddr, rsize, rptr = struct.unpack_from("<8sIIII", d, table + 40 * i)
            self._sections.append((vaddr, max(vsize, rsize), rptr))

    def _offset(self, rva):
        for vaddr, size, rptr in self._sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + rptr
        raise ValueError(f"RVA {rva:#x} is in no section")

    def _cstring(self, offset):
        return self.data[offset:self.data.index(b"\0", offset)].decode("ascii")

    def imported_dlls(self):
        """Names of the DLLs the import table names."""
        rva, size = self._dirs[1]
        names, offset = [], self._offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", self.data, offset)
            if not any(entry):
                return names
            names.append(self._cstring(self._offset(entry[3])))
            offset += 20

    def resources(self):
        """{(type, name, language): bytes}; names are ints or upper-case text."""
        rva, _ = self._dirs[2]
        if not rva:
            return {}
        base = self._offset(rva)
        found = {}

        def entries(dir_offset):
            named, ids = struct.unpack_from("<HH", self.data, base + dir_offset + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + dir_offset + 16 + 8 * i)
                if name & 0x80000000:
                    at = base + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at)[0]
                    name = self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le").upper()
                yield name, target

        for rtype, t in entries(0):
            for rname, n in entries(t & 0x7FFFFFFF):
                for lang, leaf in entries(n & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self._offset(data_rva)
                    found[(rtype, rname, lang)] = self.data[start:start + size]
        return found

    def resource(self, rtype, name):
        """The bytes of the first resource of that type and name (any language), or None."""
        key = name.upper() if isinstance(name, str) else name
        for (t, n, _), value in self.resources().items():
            if t == rtype and n == key:
                return value
        return None


def version_info(block):
    """(file version, product version, [(language, code page)], {string: value}) of an RT_VERSION block."""
    def words(offset):
        length, value_length, kind = struct.unpack_from("<HHH", block, offset)
        end = block.index(b"\0\0", offset + 6)
        while (end - offset - 6) % 2:
            end = block.index(b"\0\0", end + 1)
        key = block[offset + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        return length, value_length, kind, key, value_at

    def children(offset, length, first):
        at = first
        while at < offset + length:
            child_length = struct.unpack_from("<H", block, at)[0]
            if child_length == 0:
                break
            yield at
            at = (at + child_length + 3) & ~3

    length, value_length, _, key, value_at = words(0)
    assert key == "VS_VERSION_INFO", key
    fixed = struct.unpack_from("<13I", block, value_at)
    assert fixed[0] == 0xFEEF04BD
    def version(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    file_version, product_version = version(fixed[2], fixed[3]), version(fixed[4], fixed[5])
    translations, strings = [], {}
    for child in children(0, length, (value_at + value_length + 3) & ~3):
        c_length, _, _, c_key, c_value = words(child)
        if c_key == "VarFileInfo":
            for var in children(child, c_length, c_value):
                v_length, v_value_length, _, _, v_value = words(var)
                for i in range(0, v_value_length, 4):
                    translations.append(struct.unpack_from("<HH", block, v_value + i))
        elif c_key == "StringFileInfo":
            for table in children(child, c_length, c_value):
                t_length, _, _, _, t_value = words(table)
                for string in children(table, t_length, t_value):
                    _, s_value_length, _, s_key, s_value = words(string)
                    text = block[s_value:s_value + 2 * s_value_length].decode("utf-16-le")
                    strings[s_key] = text.rstrip("\0")
    return file_version, product_version, translations, strings
