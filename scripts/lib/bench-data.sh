# Sourced by the benchmarks that need game-like data.
#
# make_bench_data tree DEST COUNT MIB: writes COUNT files of about MIB MiB in
# all below the folder DEST, in a game's folders (Data/Maps, Graphics/...),
# of log-spread sizes (a few hundred bytes to a few MiB).
# make_bench_data file DEST MIB: writes one file of MIB MiB at DEST.
# The data is mostly compressible: text-like pieces, structured binary
# records, and a quarter of already-compressed (random) media. The same
# arguments always give the same bytes.
make_bench_data() {
  /usr/bin/python3 - "$@" <<'EOF'
import os, random, sys

kind, dest = sys.argv[1], sys.argv[2]
count = int(sys.argv[3]) if kind == "tree" else 0
total_mib = int(sys.argv[4] if kind == "tree" else sys.argv[3])
rng = random.Random(20240315)
MiB = 1 << 20

# Pools sliced into files: deflate sees the statistics of real data, while
# making hundreds of MiB stays quick.
syll = ["ka", "ri", "lo", "mu", "sen", "ta", "vel", "une", "dor", "i", "as", "qu", "om", "pe", "zy", "th"]
words = ["".join(rng.choice(syll) for _ in range(rng.randint(1, 4))) for _ in range(3000)]
lines, size = [], 0
while size < 8 * MiB:
    line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 16)))
    line = line.capitalize() + rng.choice([".", ",", ";", ":", "!", "?"]) + "\n"
    lines.append(line)
    size += len(line)
text_pool = "".join(lines).encode()
records = bytearray()
for i in range(4 * MiB // 32):
    records += i.to_bytes(4, "little") + bytes([rng.randrange(4)] * 4) + rng.randbytes(4) + bytes(20)
record_pool = bytes(records)

def piece(kind, n):
    if kind == "random":
        return rng.randbytes(n)
    pool = text_pool if kind == "text" else record_pool
    at = rng.randrange(len(pool) - n) if n < len(pool) else 0
    return pool[at:at + n]

def fill(f, kind, n):
    while n > 0:
        k = min(n, rng.randint(4096, 256 * 1024))
        f.write(piece(kind, k))
        n -= k

def pick_kind():
    x = rng.random()
    return "text" if x < 0.55 else ("records" if x < 0.75 else "random")

if kind == "tree":
    total = total_mib * MiB
    sizes = [int(2 ** rng.uniform(8, 22)) for _ in range(count)]
    scale = total / sum(sizes)
    sizes = [max(1, int(s * scale)) for s in sizes]
    folders = ["Data/Scripts", "Data/Maps", "Graphics/Characters", "Graphics/Tilesets", "Graphics/Pictures",
               "Audio/BGM", "Audio/SE", "Audio/ME", "Fonts", "Movies"]
    folders += [f"Graphics/Animations/set{i:02d}" for i in range(20)]
    for i, n in enumerate(sizes):
        path = os.path.join(dest, rng.choice(folders), f"file{i:04d}.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            fill(f, pick_kind(), n)
else:
    with open(dest, "wb") as f:
        left = total_mib * MiB
        while left > 0:
            n = min(left, rng.randint(64 * 1024, MiB))
            fill(f, pick_kind(), n)
            left -= n
EOF
}
