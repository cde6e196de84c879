"""Checks a large file of ours (interop_write large KIND FILE) as one oracle reads it:

    large_check.py READER KIND FILE [OLEFIO]   READER olefile, gsf, olecf or ours (through
                                               OLEFIO); KIND 2g, 4g or hand
    large_check.py make-hand FILE              writes the hand file

KIND hand is a version 4 file of 2.5 GiB laid out here by hand, not by our writer: one stream of
2,684,367,000 bytes and a small one after it in the file (and a mini stream), its tables first.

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
    "hand": [("Small", 100), ("Big", 2684367000), ("After", 5000)],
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
        stream_blocks("gsf", name, size, ["gsf", "cat", file, name])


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


def stream_blocks(who, name, size, args):
    """Reads the output of args block by block, each compared with the block expected there."""
    p = subprocess.Popen(args, stdout=subprocess.PIPE)
    block, read = 0, 0
    while True:
        chunk = p.stdout.read(SECTOR)
        if not chunk:
            break
        while len(chunk) < SECTOR and read + len(chunk) < size:
            more = p.stdout.read(SECTOR - len(chunk))
            if not more:
                break
            chunk += more
        if chunk != expected_block(block, size):
            p.kill()
            raise Failure("%s: %s block %d differs" % (who, name, block))
        read += len(chunk)
        block += 1
    if p.wait() != 0 or read != size:
        raise Failure("%s: %s gave %d bytes, expected %d" % (who, name, read, size))
    print("%s: %s, %d bytes streamed" % (who, name, read))


def by_ours(kind, file, olefio):
    """Our reader through olefio: the tree's sizes, every stream streamed by cat."""
    tree = subprocess.run([olefio, "tree", file], capture_output=True, check=True).stdout.decode()
    sizes = {}
    for line in tree.splitlines():
        kind_, size, path = line.split("\t")
        if kind_ == "stream":
            sizes[path.lstrip("/")] = int(size)
    for name, size in STREAMS[kind]:
        if sizes.get(name) != size:
            raise Failure("ours: %s listed with size %s, expected %d" % (name, sizes.get(name), size))
        stream_blocks("ours", name, size, [olefio, "cat", file, "/" + name])


def make_hand(file):
    """The hand file: FAT, DIFAT, directory, mini FAT, mini stream, Big, After, in that order."""
    import struct
    per = SECTOR // 4
    streams = dict(STREAMS["hand"])
    big_sectors = (streams["Big"] + SECTOR - 1) // SECTOR
    after_sectors = (streams["After"] + SECTOR - 1) // SECTOR
    others = 3 + big_sectors + after_sectors  # directory, mini FAT, container
    fat = 1
    while True:
        difat = max(0, (fat - 109 + per - 2) // (per - 1))
        need = (fat + difat + others + per - 1) // per
        if need <= fat:
            break
        fat = need
    first_difat, dir_s = fat, fat + difat
    minifat_s, container_s, big_s = dir_s + 1, dir_s + 2, dir_s + 3
    after_s = big_s + big_sectors
    total = after_s + after_sectors
    END, FREE, FATSECT, DIFSECT = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFC
    table = [FREE] * (fat * per)
    for k in range(fat):
        table[k] = FATSECT
    for k in range(difat):
        table[first_difat + k] = DIFSECT
    table[dir_s] = table[minifat_s] = table[container_s] = END
    for start, count in ((big_s, big_sectors), (after_s, after_sectors)):
        for k in range(count):
            table[start + k] = start + k + 1 if k + 1 < count else END

    def entry(name, kind, left, right, child, start, size):
        units = name.encode("utf-16-le")
        return (units.ljust(64, b"\0") + struct.pack("<HBB3I", len(units) + 2, kind, 1, left,
                                                       right, child) +
                bytes(36) + struct.pack("<IQ", start, size))

    # Children of the root in the format's order: Big < After < Small (length, then upper case).
    directory = (entry("Root Entry", 5, FREE, FREE, 2, container_s, 128) +
                 entry("Small", 2, FREE, FREE, FREE, 0, streams["Small"]) +
                 entry("After", 2, 3, 1, FREE, after_s, streams["After"]) +
                 entry("Big", 2, FREE, FREE, FREE, big_s, streams["Big"]))
    directory = directory.ljust(SECTOR, b"\0")
    header = struct.pack("<8s16sHHHHH6sIIIIIIIII", bytes.fromhex("D0CF11E0A1B11AE1"), bytes(16),
                         0x3E, 4, 0xFFFE, 12, 6, bytes(6), 1, fat, dir_s, 0, 4096, minifat_s, 1,
                         first_difat if difat else END, difat)
    header += b"".join(struct.pack("<I", k if k < fat else FREE) for k in range(109))
    difat_bytes = bytearray(b"\xff" * (difat * SECTOR))
    for k in range(109, fat):
        d, j = divmod(k - 109, per - 1)
        struct.pack_into("<I", difat_bytes, d * SECTOR + 4 * j, k)
    for d in range(difat):
        struct.pack_into("<I", difat_bytes, d * SECTOR + SECTOR - 4,
                         first_difat + d + 1 if d + 1 < difat else END)
    minifat = struct.pack("<2I", 1, END).ljust(SECTOR, b"\xff")
    with open(file, "wb") as f:
        f.truncate((total + 1) * SECTOR)
        f.write(header.ljust(SECTOR, b"\0"))
        f.write(b"".join(struct.pack("<I", v) for v in table))
        f.write(bytes(difat_bytes))
        f.write(directory)
        f.write(minifat)
        f.write(expected_block(0, streams["Small"]).ljust(SECTOR, b"\0"))
        for name, start in (("Big", big_s), ("After", after_s)):
            size = streams[name]
            blocks = (size + SECTOR - 1) // SECTOR
            for b in range(blocks):
                if marked(b, blocks):
                    f.seek((start + b + 1) * SECTOR)
                    f.write(expected_block(b, size))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make-hand":
        make_hand(sys.argv[2])
        return 0
    if len(sys.argv) not in (4, 5) or sys.argv[2] not in STREAMS:
        print(__doc__, file=sys.stderr)
        return 2
    reader, kind, file = sys.argv[1:4]
    readers = {"olefile": by_olefile, "gsf": by_gsf, "olecf": by_olecf}
    if reader == "ours" and len(sys.argv) == 5:
        try:
            by_ours(kind, file, sys.argv[4])
        except (Failure, subprocess.CalledProcessError) as e:
            print(e, file=sys.stderr)
            return 1
        return 0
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
