"""Checks a large file of ours (interop_write large KIND FILE) as one oracle reads it:

    large_check.py READER KIND FILE     READER olefile, gsf or olecf; KIND 2g or 4g

Each stream's 4096-byte blocks are zero but the marked ones (interop_write.cpp says which), which
hold the scenarios' pattern seeded with the block's number. The small streams are read whole;
the large one where the reader can read it without holding it: olefile by its own FAT and
directory (its openstream would hold the whole stream), gsf streamed through `gsf cat`, libolecf
at each marked block and at blocks between them. Prints one line per stream checked."""
import subprocess
import sys

SECTOR = 4096
G2, G4 = (1 << 31) // SECTOR, (1 << 32) // SECTOR
STREAMS = {
    "2g": [("Small", 100), ("Big", 2684367000), ("After", 5000)],
    "4g": [("Small", 100), ("Big", (1 << 32) + 5000), ("After", 70000)],
}


def pattern(n, seed):
    return bytes(((i * 7 + (i >> 9) * 13 + (i >> 17)) ^ (seed * 101)) & 0xFF for i in range(n))


def marked(block, blocks):
    return block < 2 or block in (G2 - 1, G2, G4 - 1, G4) or block + 1 == blocks


def expected_block(block, size):
    """The bytes of block `block` of a stream of `size` bytes."""
    blocks = (size + SECTOR - 1) // SECTOR
    n = min(SECTOR, size - block * SECTOR)
    return pattern(SECTOR, block)[:n] if marked(block, blocks) else bytes(n)


def sample_blocks(size):
    """Marked blocks and their neighbours, and a spread of others."""
    blocks = (size + SECTOR - 1) // SECTOR
    picks = set()
    for b in [0, 1, 2, G2 - 2, G2 - 1, G2, G2 + 1, G4 - 2, G4 - 1, G4, G4 + 1, blocks - 2,
              blocks - 1] + list(range(0, blocks, max(1, blocks // 97))):
        if 0 <= b < blocks:
            picks.add(b)
    return sorted(picks)


class Failure(Exception):
    pass


def check_whole(name, data, size):
    want = b"".join(expected_block(b, size) for b in range((size + SECTOR - 1) // SECTOR))
    if data != want:
        raise Failure("%s: %d bytes read, %s" % (name, len(data),
                                                 "bytes differ" if len(data) == size else
                                                 "expected %d" % size))


def by_olefile(kind, file):
    import olefile
    with olefile.OleFileIO(file) as ole:
        if ole.sectorsize != SECTOR:
            raise Failure("olefile: sector size %d" % ole.sectorsize)
        with open(file, "rb") as raw:
            for name, size in STREAMS[kind]:
                if ole.get_size(name) != size:
                    raise Failure("olefile: %s has size %d, expected %d" % (name, ole.get_size(name), size))
                if size < (1 << 20):
                    check_whole(name, ole.openstream(name).read(), size)
                    print("olefile: %s whole" % name)
                    continue
                entry = ole.direntries[ole._find(name)]
                chain = []
                sect = entry.isectStart
                blocks = (size + SECTOR - 1) // SECTOR
                while sect != olefile.ENDOFCHAIN and len(chain) <= blocks:
                    chain.append(sect)
                    sect = ole.fat[sect]
                if len(chain) != blocks:
                    raise Failure("olefile: %s's chain has %d sectors, expected %d" % (name, len(chain), blocks))
                for b in sample_blocks(size):
                    raw.seek((chain[b] + 1) * SECTOR)
                    if raw.read(len(expected_block(b, size))) != expected_block(b, size):
                        raise Failure("olefile: %s block %d differs" % (name, b))
                print("olefile: %s, %d sectors chained, %d blocks sampled" % (name, blocks, len(sample_blocks(size))))


def by_gsf(kind, file):
    listing = subprocess.run(["gsf", "list", file], capture_output=True, check=True).stdout.decode()
    sizes = {line.split()[-1]: int(line.split()[1]) for line in listing.splitlines()[1:] if line.startswith("f ")}
    for name, size in STREAMS[kind]:
        if sizes.get(name) != size:
            raise Failure("gsf: %s listed with size %s, expected %d" % (name, sizes.get(name), size))
        p = subprocess.Popen(["gsf", "cat", file, name], stdout=subprocess.PIPE)
        block, read = 0, 0
        while True:
            chunk = p.stdout.read(SECTOR)
            if not chunk:
                break
            # A pipe may give a short piece: read the rest of the block.
            while len(chunk) < SECTOR and read + len(chunk) < size:
                more = p.stdout.read(SECTOR - len(chunk))
                if not more:
                    break
                chunk += more
            if chunk != expected_block(block, size):
                p.kill()
                raise Failure("gsf: %s block %d differs" % (name, block))
            read += len(chunk)
            block += 1
        if p.wait() != 0 or read != size:
            raise Failure("gsf: %s gave %d bytes, expected %d" % (name, read, size))
        print("gsf: %s, %d bytes streamed" % (name, read))


def by_olecf(kind, file):
    import pyolecf
    f = pyolecf.file()
    f.open(file)
    try:
        for name, size in STREAMS[kind]:
            item = f.get_item_by_path("\\" + name)
            if item is None:
                raise Failure("olecf: no %s" % name)
            if item.size != size:
                # libolecf keeps the low 32 bits of a version 4 size only: a stream past 4 GiB is
                # beyond it, and is checked as far as it reaches.
                if size < (1 << 32) or item.size != size & 0xFFFFFFFF:
                    raise Failure("olecf: %s has size %d, expected %d" % (name, item.size, size))
                print("olecf: %s shown as %d bytes (its size's low 32 bits)" % (name, item.size))
                size = item.size
            if size < (1 << 20):
                check_whole(name, item.read_buffer(size), size)
                print("olecf: %s whole" % name)
                continue
            for b in sample_blocks(size):
                item.seek_offset(b * SECTOR, 0)
                want = expected_block(b, size)
                if item.read_buffer(len(want)) != want:
                    raise Failure("olecf: %s block %d differs" % (name, b))
            print("olecf: %s, %d blocks sampled" % (name, len(sample_blocks(size))))
    finally:
        f.close()


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in STREAMS:
        print(__doc__, file=sys.stderr)
        return 2
    reader, kind, file = sys.argv[1:]
    readers = {"olefile": by_olefile, "gsf": by_gsf, "olecf": by_olecf}
    if reader not in readers:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        readers[reader](kind, file)
    except Failure as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
