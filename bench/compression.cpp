// zlib and zstd through the runtime's native modules, as a program uses
// them (bench/programs/bench_compression.qasm, run by the executable with
// one scheduler), against the same libraries called from C. Each run
// streams MIB mebibytes (default 100) of sample text in one stream; the
// rows' unit is one mebibyte of input (deflate, zstd compress) or of
// output (inflate, zstd decompress). Both sides feed the data a mebibyte
// at a time and collect the output; the program times its own work, so
// booting the runtime is not counted. The streams that the decompressing
// rows take are made once, by C, before the rows.
//
// The runtime's side works through bounded native calls: 64 KiB of input
// and of output a call for zlib, one library output chunk a call for zstd,
// with the output collected as binaries; the C side makes one library call
// per 64 KiB (zlib) or per mebibyte (zstd) into one growing buffer.
//
//   bench_compression [MIB]
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_children.h"
#include "bench/bench_timing.h"

namespace {

#define MIB (1u << 20)
#define ZLIB_CHUNK (64u << 10)

unsigned stream_mib = 100;
std::vector<unsigned char> sample;
std::string sample_path;
// The whole zlib stream and zstd frame of stream_mib copies of the sample,
// in memory and in files for the runtime.
std::vector<unsigned char> zlib_stream, zstd_frame;
std::string zlib_path, zstd_path;

// A new temporary file holding bytes: its name.
std::string write_temp(const std::vector<unsigned char>& bytes)
{
    char path[] = "/tmp/bench_compression_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size() || close(fd) != 0) {
        perror("bench_compression: temporary file");
        exit(1);
    }
    return path;
}

// A mebibyte of words from a small vocabulary with numbers among them:
// text that compresses about as well as program output does.
void make_sample(void)
{
    static const char* const words[] = {"stream", "window", "deflate", "inflate", "process", "message",
                                        "scheduler", "binary", "the", "of", "and", "a", "to", "error",
                                        "dictionary", "literal", "match", "length", "distance", "block"};
    std::mt19937 rng(11);
    std::string text;
    while (text.size() < MIB) {
        text += words[rng() % (sizeof words / sizeof words[0])];
        text += rng() % 7 == 0 ? " " + std::to_string(rng() % 100000) + "\n" : " ";
    }
    sample.assign(text.begin(), text.begin() + MIB);
    sample_path = write_temp(sample);
}

double now_ns(void)
{
    return bench_wall_ns();
}

// One zlib stream of mib copies of the sample, or (inflating) that stream
// inflated; the nanoseconds the work took.
std::vector<unsigned char> zlib_deflate(unsigned mib, double* ns)
{
    double start = now_ns();
    z_stream s = {};
    deflateInit(&s, Z_DEFAULT_COMPRESSION);
    std::vector<unsigned char> out;
    unsigned char chunk[ZLIB_CHUNK];
    for (unsigned m = 0; m <= mib; m++) {
        bool last = m == mib;
        for (size_t at = 0; at < (last ? 1 : MIB); at += ZLIB_CHUNK) {
            s.next_in = last ? nullptr : sample.data() + at;
            s.avail_in = last ? 0 : ZLIB_CHUNK;
            do {
                s.next_out = chunk;
                s.avail_out = sizeof chunk;
                deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
                out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
            } while (s.avail_out == 0);
        }
    }
    deflateEnd(&s);
    *ns = now_ns() - start;
    return out;
}

double zlib_inflate(const std::vector<unsigned char>& stream)
{
    double start = now_ns();
    z_stream s = {};
    inflateInit(&s);
    std::vector<unsigned char> out;
    unsigned char chunk[ZLIB_CHUNK];
    s.next_in = const_cast<unsigned char*>(stream.data());
    s.avail_in = (uInt)stream.size();
    int code;
    do {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        code = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
    } while (code == Z_OK);
    inflateEnd(&s);
    bench_keep(out.size());
    return now_ns() - start;
}

std::vector<unsigned char> zstd_compress(unsigned mib, double* ns)
{
    double start = now_ns();
    ZSTD_CCtx* c = ZSTD_createCCtx();
    std::vector<unsigned char> out;
    std::vector<unsigned char> chunk(ZSTD_CStreamOutSize());
    for (unsigned m = 0; m <= mib; m++) {
        bool last = m == mib;
        ZSTD_inBuffer in = {sample.data(), last ? 0 : MIB, 0};
        size_t left;
        do {
            ZSTD_outBuffer o = {chunk.data(), chunk.size(), 0};
            left = ZSTD_compressStream2(c, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            out.insert(out.end(), chunk.data(), chunk.data() + o.pos);
        } while (last ? left != 0 : in.pos < in.size);
    }
    ZSTD_freeCCtx(c);
    *ns = now_ns() - start;
    return out;
}

double zstd_decompress(const std::vector<unsigned char>& frame)
{
    double start = now_ns();
    ZSTD_DCtx* d = ZSTD_createDCtx();
    std::vector<unsigned char> out;
    std::vector<unsigned char> chunk(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in = {frame.data(), frame.size(), 0};
    size_t left;
    do {
        ZSTD_outBuffer o = {chunk.data(), chunk.size(), 0};
        left = ZSTD_decompressStream(d, &o, &in);
        out.insert(out.end(), chunk.data(), chunk.data() + o.pos);
    } while (left != 0 && !ZSTD_isError(left));
    ZSTD_freeDCtx(d);
    bench_keep(out.size());
    return now_ns() - start;
}

// A side does n streams of stream_mib mebibytes and answers the
// nanoseconds per stream_mib units, so that a unit is one mebibyte.
double c_side(const std::string& op, Uint n)
{
    double total = 0;
    for (Uint i = 0; i < n; i++) {
        double ns;
        if (op == "deflate") {
            zlib_deflate(stream_mib, &ns);
        } else if (op == "inflate") {
            ns = zlib_inflate(zlib_stream);
        } else if (op == "zstd_compress") {
            zstd_compress(stream_mib, &ns);
        } else {
            ns = zstd_decompress(zstd_frame);
        }
        total += ns;
    }
    return total / stream_mib;
}

double drux_side(const std::string& op, Uint n)
{
    const std::string& file = op == "inflate" ? zlib_path : op == "zstd_decompress" ? zstd_path : sample_path;
    double total = 0;
    for (Uint i = 0; i < n; i++)
        total += bench_engine_run_peer("compression", std::string(DRUX_EXE_PATH) + " -S 1 -- -noshell -pa " +
                                                          DRUX_BENCH_PROGRAMS_DIR + " -s bench_compression main " +
                                                          op + " " + std::to_string(stream_mib) + " " +
                                                          file + " -s init stop");
    return total / stream_mib;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && atoi(argv[1]) < 1)) {
        fprintf(stderr, "usage: bench_compression [MIB]\n");
        return 2;
    }
    if (argc == 2)
        stream_mib = (unsigned)atoi(argv[1]);
    make_sample();
    double ns;
    zlib_stream = zlib_deflate(stream_mib, &ns);
    zstd_frame = zstd_compress(stream_mib, &ns);
    zlib_path = write_temp(zlib_stream);
    zstd_path = write_temp(zstd_frame);
    printf("# compression: one stream of %u MiB of sample text per run (unit: 1 MiB); the runtime with one "
           "scheduler, timing its own work; zlib at its default level, zstd at level 3\n",
           stream_mib);
    static const struct {
        const char* op;
        const char* what;
        const char* peer;
    } rows[] = {
        {"deflate", "zlib deflate, 1 MiB", "zlib (C)"},
        {"inflate", "zlib inflate, 1 MiB", "zlib (C)"},
        {"zstd_compress", "zstd compress, 1 MiB", "zstd (C)"},
        {"zstd_decompress", "zstd decompress, 1 MiB", "zstd (C)"},
    };
    for (const auto& row : rows) {
        const std::string op = row.op;
        bench_compare(row.what, row.peer, "the runtime collects its output as binaries of bounded calls",
                      [&](Uint n) { return drux_side(op, n); }, [&](Uint n) { return c_side(op, n); });
    }
    for (const std::string& path : {sample_path, zlib_path, zstd_path})
        remove(path.c_str());
    return 0;
}
