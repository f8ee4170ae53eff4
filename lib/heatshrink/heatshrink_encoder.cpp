#include <heatshrink/heatshrink_decoder.h>
#include <heatshrink/heatshrink_encoder.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kLiteralBits = 9;
// Candidates visited per position in the match finder; repeated data finds
// the longest match at the first candidates, so this rarely limits.
constexpr uint32_t kMaxChain = 512;

struct Parse {
    uint16_t* length;    // chosen item length at each position (0: literal)
    uint16_t* distance;  // back-reference distance at each position
    uint64_t bits;
};

// Longest match at every position from `start` on, then the minimum-cost
// parse of in[start..n). Bytes before `start` are history that matches may
// reach back into (the previous piece of a stream). Returns false for bad
// parameters.
bool build_parse(const uint8_t* in, size_t n, size_t start, uint8_t w, uint8_t l, Parse* parse) {
    if (!heatshrink_params_valid(w, l)) return false;
    parse->bits = 0;
    parse->length = static_cast<uint16_t*>(calloc(n + 1, sizeof(uint16_t)));
    parse->distance = static_cast<uint16_t*>(calloc(n + 1, sizeof(uint16_t)));
    if (n <= start) return true;

    const size_t window = size_t{1} << w;
    const size_t max_len = size_t{1} << l;
    const uint32_t backref_bits = 1u + w + l;

    auto* maxlen = static_cast<uint16_t*>(calloc(n, sizeof(uint16_t)));
    auto* dist = static_cast<uint16_t*>(calloc(n, sizeof(uint16_t)));
    auto* head = static_cast<int32_t*>(malloc(65536 * sizeof(int32_t)));
    auto* prev = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
    for (size_t i = 0; i < 65536; i++) head[i] = -1;

    for (size_t i = 0; i < n; i++) {
        if (i < start) {
            // History: only entered into the match finder.
            if (i + 1 < n) {
                uint32_t key = uint32_t{in[i]} << 8 | in[i + 1];
                prev[i] = head[key];
                head[key] = static_cast<int32_t>(i);
            }
            continue;
        }
        size_t cap = n - i < max_len ? n - i : max_len;
        size_t best = 0, best_dist = 0;
        if (i + 1 < n) {
            uint32_t key = uint32_t{in[i]} << 8 | in[i + 1];
            uint32_t visited = 0;
            for (int32_t c = head[key]; c >= 0 && visited < kMaxChain; c = prev[c], visited++) {
                size_t d = i - static_cast<size_t>(c);
                if (d > window) break;
                if (in[c + best] != in[i + best] && best < cap) continue;
                size_t len = 0;
                while (len < cap && in[c + len] == in[i + len]) len++;
                if (len > best) {
                    best = len;
                    best_dist = d;
                    if (best == cap) break;
                }
            }
            prev[i] = head[key];
            head[key] = static_cast<int32_t>(i);
        }
        if (best == 0) {
            // Single-byte references pay off only for the smallest formats.
            if (backref_bits < kLiteralBits) {
                size_t lo = i > window ? i - window : 0;
                for (size_t c = i; c-- > lo;) {
                    if (in[c] == in[i]) {
                        best = 1;
                        best_dist = i - c;
                        break;
                    }
                }
            }
        }
        // A match at i-1 of length m continues at i with length m-1.
        if (i > start && maxlen[i - 1] > 1 && static_cast<size_t>(maxlen[i - 1] - 1) > best) {
            best = maxlen[i - 1] - 1u;
            best_dist = dist[i - 1];
        }
        maxlen[i] = static_cast<uint16_t>(best);
        dist[i] = static_cast<uint16_t>(best_dist);
    }
    free(head);
    free(prev);

    // cost[i]: fewest bits for in[i..n). The candidates for a back-reference
    // at i are cost[i+1 .. i+maxlen[i]]; both ends of that range only move
    // down as i decreases, so a monotonic deque gives the minimum.
    auto* cost = static_cast<uint64_t*>(malloc((n + 1) * sizeof(uint64_t)));
    auto* deque = static_cast<size_t*>(malloc((n + 1) * sizeof(size_t)));
    size_t front = n + 1, back = n + 1;  // deque occupies [front, back)
    cost[n] = 0;
    for (size_t i = n; i-- > start;) {
        // Add index i+1 at the front, dropping dominated entries.
        size_t j = i + 1;
        while (front < back && cost[deque[front]] >= cost[j]) front++;
        deque[--front] = j;
        size_t right = i + maxlen[i];
        while (front < back && deque[back - 1] > right) back--;

        uint64_t literal = kLiteralBits + cost[i + 1];
        uint16_t choice = 0;
        uint64_t best = literal;
        if (maxlen[i] > 0 && front < back) {
            size_t k = deque[back - 1];
            uint64_t ref = backref_bits + cost[k];
            if (ref < best) {
                best = ref;
                choice = static_cast<uint16_t>(k - i);
            }
        }
        cost[i] = best;
        parse->length[i] = choice;
        parse->distance[i] = dist[i];
    }
    parse->bits = cost[start];
    free(cost);
    free(deque);
    free(maxlen);
    free(dist);
    return true;
}

struct BitWriter {
    uint8_t* out;
    size_t capacity;
    size_t pos;
    uint32_t acc;
    uint32_t acc_bits;
    bool overflow;
    std::vector<uint8_t>* grow = nullptr;  // when set, bytes are appended here instead

    void put(uint32_t value, uint32_t count) {
        for (uint32_t b = count; b-- > 0;) {
            acc = (acc << 1) | ((value >> b) & 1u);
            if (++acc_bits == 8) flush_byte();
        }
    }
    void flush_byte() {
        if (grow != nullptr) {
            grow->push_back(static_cast<uint8_t>(acc));
        } else if (pos < capacity) {
            out[pos++] = static_cast<uint8_t>(acc);
        } else {
            overflow = true;
        }
        acc = 0;
        acc_bits = 0;
    }
    void finish() {
        if (acc_bits > 0) {
            acc <<= (8 - acc_bits);
            flush_byte();
        }
    }
};

// Writes the items of a parse of in[start..n).
void write_items(const Parse& parse, const uint8_t* in, size_t start, size_t n, uint8_t w,
                 uint8_t l, BitWriter* writer) {
    for (size_t i = start; i < n;) {
        uint16_t len = parse.length[i];
        if (len == 0) {
            writer->put(1, 1);
            writer->put(in[i], 8);
            i++;
        } else {
            writer->put(0, 1);
            writer->put(parse.distance[i] - 1u, w);
            writer->put(len - 1u, l);
            i += len;
        }
    }
}

}  // namespace

size_t heatshrink_encode_bound(size_t size) { return size + size / 8 + 2; }

bool heatshrink_encode(const uint8_t* in, size_t size, uint8_t window_sz2, uint8_t lookahead_sz2,
                       uint8_t* out, size_t out_capacity, size_t* out_size) {
    Parse parse{};
    if (!build_parse(in, size, 0, window_sz2, lookahead_sz2, &parse)) return false;
    BitWriter writer{out, out_capacity, 0, 0, 0, false};
    write_items(parse, in, 0, size, window_sz2, lookahead_sz2, &writer);
    writer.finish();
    free(parse.length);
    free(parse.distance);
    *out_size = writer.pos;
    return !writer.overflow;
}

uint64_t heatshrink_encode_cost_bits(const uint8_t* in, size_t size, uint8_t window_sz2,
                                     uint8_t lookahead_sz2) {
    Parse parse{};
    if (!build_parse(in, size, 0, window_sz2, lookahead_sz2, &parse)) return 0;
    free(parse.length);
    free(parse.distance);
    return parse.bits;
}

// ---- streaming ----

struct HeatshrinkStreamEncoder::Bits {
    BitWriter writer{nullptr, 0, 0, 0, 0, false};
    std::vector<uint8_t> out;
};

HeatshrinkStreamEncoder::HeatshrinkStreamEncoder(uint8_t window_sz2, uint8_t lookahead_sz2,
                                                 Sink sink)
    : w_(window_sz2),
      l_(lookahead_sz2),
      sink_(std::move(sink)),
      ok_(heatshrink_params_valid(window_sz2, lookahead_sz2)),
      bits_(std::make_unique<Bits>()) {
    bits_->writer.grow = &bits_->out;
}

HeatshrinkStreamEncoder::~HeatshrinkStreamEncoder() = default;

bool HeatshrinkStreamEncoder::write(const uint8_t* data, size_t size) {
    while (ok_ && size > 0) {
        size_t room = history_ + kPiece - buffer_.size();
        size_t take = size < room ? size : room;
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        size -= take;
        if (buffer_.size() == history_ + kPiece) encode_piece();
    }
    return ok_;
}

bool HeatshrinkStreamEncoder::finish() {
    if (ok_ && buffer_.size() > history_) encode_piece();
    if (!ok_) return false;
    bits_->writer.finish();
    return flush_output();
}

void HeatshrinkStreamEncoder::encode_piece() {
    Parse parse{};
    const size_t n = buffer_.size();
    if (!build_parse(buffer_.data(), n, history_, w_, l_, &parse)) {
        ok_ = false;
        return;
    }
    write_items(parse, buffer_.data(), history_, n, w_, l_, &bits_->writer);
    free(parse.length);
    free(parse.distance);
    // The window's worth of the piece stays for the next one to match against.
    const size_t window = size_t{1} << w_;
    const size_t keep = n < window ? n : window;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n - keep));
    history_ = keep;
    flush_output();
}

bool HeatshrinkStreamEncoder::flush_output() {
    if (!bits_->out.empty()) {
        if (!sink_(bits_->out.data(), bits_->out.size())) ok_ = false;
        bits_->out.clear();
    }
    return ok_;
}
