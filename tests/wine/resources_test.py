#!/usr/bin/env python3
"""Checks the Windows executables as files: Sondar.exe carries kelvaro.exe
byte for byte as RCDATA "Resource_sipalg", the pictures, the logo icon, the
version information and the manifest; both need only the system's DLLs.

    resources_test.py SONDAR_EXE KELVARO_EXE RES_DIR
"""

import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, summary  # noqa: E402
from pe_file import (RT_GROUP_ICON, RT_ICON, RT_MANIFEST, RT_RCDATA,  # noqa: E402
                     RT_VERSION, PeFile, version_info)

# DLLs that come with every Windows; a static build needs nothing else (no
# libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll beside it).
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "ws2_32.dll", "shell32.dll",
               "shlwapi.dll", "comctl32.dll", "uxtheme.dll", "gdiplus.dll", "winhttp.dll", "advapi32.dll",
               "ole32.dll", "oleaut32.dll", "mswsock.dll"}





def main(sondar_path, kelvaro_path, res_dir):
    sondar, kelvaro = PeFile(sondar_path), PeFile(kelvaro_path)
    check(sondar.machine == 0x8664 and kelvaro.machine == 0x8664, "both are x86-64 executables")
    check(sondar.subsystem == 2, "Sondar.exe is a windowed (GUI) program")
    check(kelvaro.subsystem == 3, "kelvaro.exe is a console program")
    for name, pe in (("Sondar.exe", sondar), ("kelvaro.exe", kelvaro)):
        extra = sorted(d for d in pe.imported_dlls() if d.lower() not in SYSTEM_DLLS)
        check(not extra, f"{name} imports only system DLLs (not {extra})")

    probe = sondar.resource(RT_RCDATA, "Resource_sipalg")
    check(probe is not None, "RCDATA Resource_sipalg is there")
    check(probe == kelvaro.data, f"Resource_sipalg is kelvaro.exe byte for byte ({len(kelvaro.data)} bytes)")

    for name, file in (("IMAGE_BUSY", "busy.gif"), ("IMAGE_BACKGROUND", "background.jpg"),
                       ("IMAGE_KO", "face-ko.png"), ("IMAGE_OK", "face-ok.png")):
        with open(os.path.join(res_dir, file), "rb") as f:
            check(sondar.resource(RT_RCDATA, name) == f.read(), f"RCDATA {name} is {file}")

    group = sondar.resource(RT_GROUP_ICON, 1)
    check(group is not None, "the application icon is there")
    if group:
        _, kind, count = struct.unpack_from("<HHH", group)
        width, height, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
        check(kind == 1 and count == 1, "the icon has one image")
        check((width, height, bits) == (150, 69, 32), f"the icon image is 150 x 69 in 32-bit colour "
              f"(is {width} x {height}, {bits} bits)")
        image = sondar.resource(RT_ICON, icon_id)
        check(image is not None and len(image) == size, "the icon image's data is there")

    version = sondar.resource(RT_VERSION, 1)
    check(version is not None, "version information is there")
    if version:
        file_version, product_version, translations, strings = version_info(version)
        check(file_version == "1.0.0.0" and product_version == "1.0.0.0", "file and product version 1.0.0.0")
        check(translations == [(0x0405, 1250)], f"language Czech, code page 1250 ({translations})")
        check(all(v == "" for v in strings.values()), f"every text field is empty ({strings})")

    manifest = sondar.resource(RT_MANIFEST, 1)
    check(manifest is not None, "the manifest is there")
    if manifest:
        text = manifest.decode("utf-8")
        check(re.search(r'name="Microsoft\.Windows\.Common-Controls"\s+version="6\.0\.0\.0"', text) is not None,
              "the manifest asks for version 6 of the common controls")
        check('level="asInvoker"' in text, "the manifest runs the program with the invoking user's rights")

    return summary()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
