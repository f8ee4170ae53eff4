#!/usr/bin/env python3
"""Routes a firmware archive's calls of the heavy routines to the virtual
board's cost wrappers: in every member object, a reference to a routine of
firmware_costs.syms that the member does not define itself is renamed to its
wrapper (so a library's calls into another library, into zlib, cJSON or the C
library are charged; calls inside the object that defines a routine are part
of the routine).

Usage: firmware_costs.py SYMS ARCHIVE NM OBJCOPY AR
"""
import os
import subprocess
import sys
import tempfile


def main():
    syms_path, archive, nm, objcopy, ar = sys.argv[1:6]
    routes = {}
    with open(syms_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                routes[parts[0]] = parts[1]
    listing = subprocess.run([nm, "-A", "--format=posix", archive], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    undefined, defined = {}, {}
    for line in listing.splitlines():
        head, _, rest = line.partition(": ")
        fields = rest.split()
        if len(fields) < 2 or "[" not in head:
            continue
        member = head[head.index("[") + 1:-1]
        name, kind = fields[0], fields[1]
        if name not in routes:
            continue
        (undefined if kind == "U" else defined).setdefault(member, set()).add(name)
    todo = {m: names - defined.get(m, set()) for m, names in undefined.items()}
    todo = {m: names for m, names in todo.items() if names}
    if not todo:
        return
    members = subprocess.run([ar, "t", archive], check=True, stdout=subprocess.PIPE,
                             text=True).stdout.split()
    for m in todo:
        if members.count(m) != 1:
            sys.exit("firmware_costs: %s holds %d members named %s; give the sources distinct "
                     "names" % (archive, members.count(m), m))
    with tempfile.TemporaryDirectory() as work:
        archive_abs = os.path.abspath(archive)
        names = sorted(todo)
        subprocess.run([ar, "x", archive_abs] + names, check=True, cwd=work)
        for m in names:
            table = os.path.join(work, m + ".syms")
            with open(table, "w") as f:
                for name in sorted(todo[m]):
                    f.write("%s %s\n" % (name, routes[name]))
            subprocess.run([objcopy, "--redefine-syms=" + table, os.path.join(work, m)],
                           check=True)
        subprocess.run([ar, "r", archive_abs] + names, check=True, cwd=work)


if __name__ == "__main__":
    main()
