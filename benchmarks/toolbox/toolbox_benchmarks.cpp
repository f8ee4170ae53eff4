// Throughput of the heatshrink decoder, the gzip path (stream decoder and
// tar adapter) against bare inflate, CRC-32, and the heatshrink encoder's
// size against an optimal parse.
#include <benchmark/benchmark.h>
#include <heatshrink/heatshrink_decoder.h>
#include <heatshrink/heatshrink_encoder.h>
#include <toka/core/record.h>
#include <toolbox/compress.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/tar/tar_archive.h>
#include <toolbox_host/host_core.h>
#include <toolbox_host/host_storage.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed makes the text the same on every run, so sizes and speeds stay comparable.
// Repeated words give the encoders matches, and the random numbers break them up.
Bytes text_sample(size_t size) {
    static const char* words[] = {"the ",      "update ",  "package ", "firmware ", "resource ",
                                  "manifest ", "card ",    "flash ",   "page ",     "of ",
                                  "and ",      "display ", "\n"};
    std::mt19937 rng(42);
    std::string s;
    while (s.size() < size) {
        // 13 is the number of entries in words and must follow any change to that list.
        s += words[rng() % 13];
        if (rng() % 5 == 0) s += std::to_string(rng() % 10000) + " ";
    }
    // The last piece usually overshoots, so the text is cut to the exact size, possibly in
    // mid-word.
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

// Firmware-like binary: instruction-ish words, tables of small numbers,
// zero padding and some noise.
Bytes binary_sample(size_t size) {
    // Each round appends one kind of block: 128 bytes of instruction words, 64 small values, 48
    // zeros or 24 random bytes. The result is trimmed to size at the end.
    std::mt19937 rng(7);
    Bytes b;
    static const uint32_t ops[] = {0xB580, 0x4770, 0xF000F800, 0x2000, 0x6800, 0x4618, 0xBD80};
    while (b.size() < size) {
        switch (rng() % 4) {
            case 0:
                for (int i = 0; i < 32; i++) {
                    // Varies bits 8 to 10 of the word, which is then stored low byte first: 0x2000
                    // with 3 becomes 0x2300, stored as 00 23 00 00.
                    uint32_t w = ops[rng() % 7] | ((rng() % 8) << 8);
                    for (int k = 0; k < 4; k++) b.push_back(static_cast<uint8_t>(w >> (8 * k)));
                }
                break;
            case 1:
                for (int i = 0; i < 64; i++) b.push_back(static_cast<uint8_t>(rng() % 16));
                break;
            case 2:
                b.insert(b.end(), 48, 0);
                break;
            default:
                for (int i = 0; i < 24; i++) b.push_back(static_cast<uint8_t>(rng()));
        }
    }
    b.resize(size);
    return b;
}

// w and l are the base-2 logarithms of the window and the longest match. The decoder must be given
// the same pair, as the stream is returned bare.
Bytes hs_encode(const Bytes& in, uint8_t w, uint8_t l) {
    Bytes out(heatshrink_encode_bound(in.size()));
    size_t n = 0;
    heatshrink_encode(in.data(), in.size(), w, l, out.data(), out.size(), &n);
    out.resize(n);
    return out;
}

Bytes gzip_of(const Bytes& in) {
    z_stream zs{};
    // Window bits 31 means 15, the largest window, plus 16 for a gzip header and trailer.
    deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    // The bound depends on the parameters just set, so it is asked for after the init. With that
    // much room one Z_FINISH call completes the stream.
    Bytes out(deflateBound(&zs, in.size()) + 32);
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// One ustar archive holding `data` as a file (plus the end blocks).
Bytes tar_of(const Bytes& data) {
    Bytes h(512, 0);
    memcpy(h.data(), "data.bin", 8);
    snprintf(reinterpret_cast<char*>(&h[100]), 8, "%07o", 0644);
    // Sizes are octal text: 4 MiB becomes 00020000000, eleven digits and a terminator filling the
    // 12-byte field.
    snprintf(reinterpret_cast<char*>(&h[124]), 12, "%011zo", data.size());
    h[156] = '0';
    memcpy(&h[257], "ustar", 6);
    memcpy(&h[263], "00", 2);
    // The checksum is defined over the header with its own field read as spaces, so this must come
    // before the sum and after the other fields are set.
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (uint8_t c : h) sum += c;
    // Writes six digits and a terminator. The eighth byte keeps its space, which is the customary
    // ending of this field.
    snprintf(reinterpret_cast<char*>(&h[148]), 8, "%06o", sum);
    // Header, data padded to whole blocks, two end blocks.
    Bytes out((h.size() + data.size() + 511) / 512 * 512 + 1024, 0);
    // The buffer starts zeroed, so the padding and the two end blocks need no further writing.
    std::copy(h.begin(), h.end(), out.begin());
    std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(h.size()));
    return out;
}

// Built on first use and shared, so the decoders and the CRC all work on the same 4 MiB.
const Bytes& decoded_text() {
    static Bytes t = text_sample(4 << 20);
    return t;
}

void BM_HeatshrinkDecode(benchmark::State& state) {
    const Bytes& plain = decoded_text();
    static Bytes packed = hs_encode(plain, 11, 4);
    Bytes out(plain.size());
    for (auto _ : state) {
        // Window and lookahead must match the hs_encode call above. A new decoder per pass starts
        // with empty state, and its allocation is part of the measured time.
        HeatshrinkDecoder* d = heatshrink_decoder_alloc(16384, 11, 4);
        size_t in = 0, produced = 0;
        while (produced < out.size()) {
            size_t got = 0;
            // Polling first drains pending output, making room for the next sink. On a fresh
            // decoder it yields nothing and the loop goes on to feed input.
            heatshrink_decoder_poll(d, out.data() + produced, out.size() - produced, &got);
            produced += got;
            // No output with all input handed over means the stream has run dry; without this exit
            // a short stream would loop forever.
            if (got == 0 && in == packed.size()) break;
            size_t taken = 0;
            // The decoder may accept less than offered, so the input position moves by taken, not
            // by the piece size.
            heatshrink_decoder_sink(d, packed.data() + in,
                                    std::min<size_t>(16384, packed.size() - in), &taken);
            in += taken;
        }
        heatshrink_decoder_free(d);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts decoded bytes, so the rate is output speed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_HeatshrinkDecode)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
    static Bytes gz = gzip_of(tar_of(decoded_text()));
    // The archive adds 1536 bytes to the text, one header and two end blocks, so 4096 spare bytes
    // hold it all in a single inflate call.
    Bytes out(decoded_text().size() + 4096);
    for (auto _ : state) {
        z_stream zs{};
        inflateInit2(&zs, 31);
        zs.next_in = gz.data();
        zs.avail_in = static_cast<uInt>(gz.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        benchmark::DoNotOptimize(out.data());
    }
    // Only the text is counted, not the tar overhead, the same basis as BM_GzipTarPath, so the two
    // rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decoded_text().size()));
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

// The resource stage's path: gzip stream decoder under the tar adapter,
// reading the archive's data from the card in 16 KiB pieces.
void BM_GzipTarPath(benchmark::State& state) {
    host_core_set_log_level(TokaLogLevelNone);
    host_core_reset_records();
    Storage* card = host_storage_alloc();
    toka_record_create("storage", card);
    // Compressed and stored before the loop, so preparing the archive is not timed.
    host_storage_put(card, "/ext/r.tar.gz", gzip_of(tar_of(decoded_text())));
    for (auto _ : state) {
        TarArchive* a = tar_archive_alloc(card);
        tar_archive_open(a, "/ext/r.tar.gz", TarOpenModeReadGzip);
        // Without a callback the listing just walks the archive, which leaves decompression,
        // reading and header parsing as the measured work.
        bool ok = tar_archive_list(a, nullptr, nullptr);
        tar_archive_free(a);
        if (!ok) state.SkipWithError("walk failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decoded_text().size()));
    // The records go first, as one of them refers to the card freed on the next line.
    host_core_reset_records();
    host_storage_free(card);
}
BENCHMARK(BM_GzipTarPath)->Unit(benchmark::kMillisecond);

void BM_Crc32(benchmark::State& state) {
    const Bytes& data = decoded_text();
    uint32_t crc = 0;
    for (auto _ : state) {
        // Each pass continues from the previous CRC, so the passes depend on each other and none
        // can be dropped as a repeat.
        crc = crc32_calc_buffer(crc, data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);

// Fewest bits any parse of the format can use: exact longest matches by
// search over the whole window, then every length considered.
uint64_t optimal_bits(const Bytes& in, unsigned w, unsigned l) {
    const size_t n = in.size(), window = size_t{1} << w, max_len = size_t{1} << l;
    std::vector<size_t> longest(n, 0);
    for (size_t i = 0; i < n; i++) {
        // A match can be no longer than the format allows, nor run past the end of the input.
        size_t cap = std::min(max_len, n - i);
        size_t lo = i > window ? i - window : 0;
        // Tries each start in the window and stops early once a match of the full permitted length
        // is found. The match may overlap position i itself, as in a run of equal bytes.
        for (size_t c = lo; c < i && longest[i] < cap; c++) {
            size_t len = 0;
            while (len < cap && in[c + len] == in[i + len]) len++;
            longest[i] = std::max(longest[i], len);
        }
    }
    // cost[i] is the fewest bits for the input from i on, with 0 at the end. Filling it backwards
    // means every cost[i + len] is final when used.
    std::vector<uint64_t> cost(n + 1, 0);
    for (size_t i = n; i-- > 0;) {
        // A literal takes a tag bit and 8 data bits. A match takes 1 + w + l, 16 bits for 10 and
        // 5, so there it pays from two bytes on. "ababab" costs two literals and one match of
        // four: 9 + 9 + 16 = 34 bits.
        uint64_t best = 9 + cost[i + 1];
        // Every prefix of the longest match is a valid match too, so trying all lengths up to it
        // covers every choice at this position.
        for (size_t len = 1; len <= longest[i]; len++) {
            best = std::min<uint64_t>(best, 1 + w + l + cost[i + len]);
        }
        cost[i] = best;
    }
    return cost[0];
}

void encoder_vs_optimal(benchmark::State& state, const Bytes& sample, uint8_t w, uint8_t l) {
    uint64_t encoded_bits = 0;
    for (auto _ : state) {
        Bytes packed = hs_encode(sample, w, l);
        // The cost is computed inside the loop, so the reported throughput includes this call as
        // well as the encoding.
        encoded_bits = heatshrink_encode_cost_bits(sample.data(), sample.size(), w, l);
        benchmark::DoNotOptimize(packed.data());
    }
    // Kept outside the timed loop, as the exhaustive search would swamp the encoder's own time.
    uint64_t optimal = optimal_bits(sample, w, l);
    state.counters["encoded_bits"] = static_cast<double>(encoded_bits);
    state.counters["optimal_bits"] = static_cast<double>(optimal);
    state.counters["excess_pct"] =
        100.0 * (static_cast<double>(encoded_bits) - static_cast<double>(optimal)) /
        static_cast<double>(optimal);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}

void BM_EncoderVsOptimalText(benchmark::State& state) {
    // Only 64 KiB, because optimal_bits may compare 1024 window positions for each input byte.
    static Bytes sample = text_sample(64 << 10);
    encoder_vs_optimal(state, sample, 10, 5);
}
BENCHMARK(BM_EncoderVsOptimalText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EncoderVsOptimalBinary(benchmark::State& state) {
    static Bytes sample = binary_sample(64 << 10);
    encoder_vs_optimal(state, sample, 10, 5);
}
BENCHMARK(BM_EncoderVsOptimalBinary)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
