#!/usr/bin/env python3
"""Lay the published option schemas under their bare names in a build folder.

Our schemas import "gogo.proto", "annotations.proto" and "http.proto" by bare
name.  The texts come from Debian's packages at build time; the releases there
carry declarations added after the ones our descriptors were cut against, so
those are dropped here to keep every registered descriptor byte-identical.
"""
import re
import sys
from pathlib import Path

GOGO = "/usr/share/gocode/src/github.com/gogo/protobuf/gogoproto/gogo.proto"
GOOGLEAPIS = "/usr/share/gocode/src/github.com/gogo/googleapis/google/api"

# Extensions that the older option schema did not have.
LATER_GOGO_EXTENSIONS = {63033, 63034, 63035, 64033, 64034, 64035, 65012}
# Fields of http.proto that the older option schema did not have.
LATER_HTTP_FIELDS = {"fully_decode_reserved_expansion", "response_body"}


def drop_go_package(text):
    return re.sub(r'^\s*option\s+go_package\s*=.*?;\s*\n', "", text, flags=re.M)


def drop_lines(text, pred):
    return "".join(l for l in text.splitlines(keepends=True) if not pred(l))


def gogo(text):
    def later(line):
        m = re.match(r"\s*optional\s+\w+\s+\w+\s*=\s*(\d+)\s*;", line)
        return bool(m) and int(m.group(1)) in LATER_GOGO_EXTENSIONS
    return drop_lines(drop_go_package(text), later)


def http(text):
    def later(line):
        m = re.match(r"\s*\w+\s+(\w+)\s*=\s*\d+\s*;", line)
        return bool(m) and m.group(1) in LATER_HTTP_FIELDS
    return drop_lines(drop_go_package(text), later)


def annotations(text):
    text = text.replace('import "google/api/http.proto";', 'import "http.proto";')
    return drop_go_package(text)


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    jobs = [
        (GOGO, "gogo.proto", gogo),
        (GOOGLEAPIS + "/annotations.proto", "annotations.proto", annotations),
        (GOOGLEAPIS + "/http.proto", "http.proto", http),
    ]
    for src, name, fix in jobs:
        text = fix(Path(src).read_text())
        dest = out / name
        # Rewrite only on change so the generated units are not rebuilt each run.
        if not dest.exists() or dest.read_text() != text:
            dest.write_text(text)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: option_schemas.py OUT_DIR")
    main(sys.argv[1])
