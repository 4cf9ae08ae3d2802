"""Reads every generated archive with zipfile: members in order, contents,
sizes, modes and a clean CRC check."""
import hashlib
import json
import sys
import zipfile

directory, count = sys.argv[1], int(sys.argv[2])
for n in range(count):
    path = f"{directory}/archive.{n}.zip"
    with open(f"{directory}/archive.{n}.json") as f:
        expected = json.load(f)
    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None, f"{path}: a member fails its CRC"
        infos = archive.infolist()
        assert [i.filename for i in infos] == [e["name"] for e in expected], f"{path}: member names"
        for info, want in zip(infos, expected):
            data = archive.read(info)
            assert len(data) == want["size"] == info.file_size, f"{path}: {info.filename} size"
            assert hashlib.sha256(data).hexdigest() == want["sha256"], f"{path}: {info.filename} contents"
            assert info.external_attr >> 16 == 0o100644, f"{path}: {info.filename} mode"
            assert info.compress_type in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
            assert 1980 <= info.date_time[0] <= 2107
print(f"zipfile: {count} archives read")
