// GF(2^16) arithmetic, Lagrange interpolation and the stored forms of the erasure coder.
#include "spqr/erasure_code.h"

#include "protocol/proto.h"

#include <algorithm>
#include <sigproto/errors.h>

namespace sigproto::detail::spqr {
namespace {

// Works on big-endian 16-bit symbols as elements of a field in which addition and subtraction are
// both XOR. The encoder deals the symbols out to its polynomials and answers chunk requests from
// the raw symbols until one falls past them, then turns all polynomials into coefficients once and
// evaluates those. The decoder collects points per polynomial, copies the symbols it received
// directly and interpolates for the rest. Both sides must split a message in the same way, so
// for_message and needed_for have to agree. The stored forms keep one field per polynomial, in
// order, and are checked when read back.
constexpr std::uint32_t kReduction = 0x1100b;
// Longest polynomial that a stored coder may hold: the largest message (ek, 576 symbols) is 36 per
// polynomial. Larger stored values are refused, so hostile state cannot make us interpolate long.
constexpr std::size_t kMaxStoredPoints = 1u << 16;

[[noreturn]] void bad_state(const char *why)
{
    throw Error(ErrorCode::InvalidSessionStructure, why);
}

// Every nonzero a satisfies a^(2^16 − 1) = 1, so one power less is the inverse. Zero has no
// inverse and yields 0 here without an error, so callers must keep zero out.
std::uint16_t gf_inv(std::uint16_t a)
{
    // a^(2^16 − 2) by square and multiply.
    std::uint16_t result = 1;
    std::uint16_t base = a;
    // The exponent has bits 1 to 15 set, so the first round only squares and each later round also
    // multiplies.
    for (unsigned e = 0xfffe; e != 0; e >>= 1) {
        if (e & 1)
            result = gf_mul(result, base);
        base = gf_mul(base, base);
    }
    return result;
}

// Coefficients (constant first) of the polynomial of degree < n through n points with distinct x.
std::vector<std::uint16_t> interpolate(
    const std::vector<std::uint16_t> &xs, const std::vector<std::uint16_t> &ys)
{
    // The xs must be distinct: two equal ones make a denominator below zero, and the division then
    // gives 0 instead of failing. The work grows with n², which is why stored sizes are capped.
    const std::size_t n = xs.size();
    // master(x) = Π (x − x_j)
    std::vector<std::uint16_t> master(n + 1, 0);
    master[0] = 1;
    // k runs downwards so that master[k − 1] still holds the value from before this factor. With
    // xs = {0, 1} the array goes from [1, 0, 0] to [0, 1, 0] and then to [0, 1, 1], which is x² +
    // x.
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = j + 1; k > 0; --k)
            master[k] = static_cast<std::uint16_t>(master[k - 1] ^ gf_mul(master[k], xs[j]));
        master[0] = gf_mul(master[0], xs[j]);
    }
    std::vector<std::uint16_t> out(n, 0);
    std::vector<std::uint16_t> basis(n);
    for (std::size_t i = 0; i < n; ++i) {
        // master / (x − x_i) by synthetic division, then scale by y_i / Π_{j≠i}(x_i − x_j).
        std::uint16_t carry = 0;
        // Each carry is the quotient's next coefficient, from the highest down. For x² + x and x_i
        // = 1 the carries are 1 and 0, so the quotient is x. The remainder is not computed, since
        // x_i is a root of master and it must be 0.
        for (std::size_t k = n; k > 0; --k) {
            carry = static_cast<std::uint16_t>(master[k] ^ gf_mul(carry, xs[i]));
            basis[k - 1] = carry;
        }
        std::uint16_t denominator = 1;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i)
                denominator = gf_mul(denominator, static_cast<std::uint16_t>(xs[i] ^ xs[j]));
        const std::uint16_t scale = gf_div(ys[i], denominator);
        // The scaled basis is y_i at x_i and 0 at the other points, so the XOR of all of them
        // passes through every point. For xs = {0, 1} the result is [y0, y0 ^ y1].
        for (std::size_t k = 0; k < n; ++k)
            out[k] ^= gf_mul(basis[k], scale);
    }
    return out;
}

// Horner's rule from the highest coefficient down; an empty polynomial evaluates to 0.
std::uint16_t evaluate(const std::vector<std::uint16_t> &coefficients, std::uint16_t x)
{
    std::uint16_t acc = 0;
    for (std::size_t k = coefficients.size(); k > 0; --k)
        acc = static_cast<std::uint16_t>(gf_mul(acc, x) ^ coefficients[k - 1]);
    return acc;
}

void put_be16(Bytes &out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t be16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Checks the size before reserving, so that an oversized stored value costs no further memory.
std::vector<std::uint16_t> be16_values(ByteView bytes)
{
    if (bytes.size() % 2 != 0 || bytes.size() / 2 > kMaxStoredPoints)
        bad_state("erasure coder values");
    std::vector<std::uint16_t> out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        out.push_back(be16(bytes.data() + i));
    return out;
}

} // namespace

// Multiplies without carries: each set bit of b XORs in a shifted copy of a. The term 0u − bit is
// either all ones or zero, so the bits select by mask and not by branch.
std::uint16_t gf_mul(std::uint16_t a, std::uint16_t b)
{
    std::uint32_t product = 0;
    for (int i = 0; i < 16; ++i)
        product ^= (std::uint32_t {a} << i) & (0u - ((std::uint32_t {b} >> i) & 1u));
    // Goes from the top bit down, because clearing bit i may set lower bits that are still at 16
    // or above and need their own round. For 0x8000 times 2 the product is 0x10000, and XOR with
    // 0x1100b leaves 0x100b.
    for (int i = 31; i >= 16; --i)
        product ^= (kReduction << (i - 16)) & (0u - ((product >> i) & 1u));
    return static_cast<std::uint16_t>(product);
}

std::uint16_t gf_div(std::uint16_t a, std::uint16_t b)
{
    return gf_mul(a, gf_inv(b));
}

// Symbols are dealt round robin, so the lengths of the polynomials differ by at most one. A
// message of 40 bytes has 20 symbols: polynomials 0 to 3 get two each and the other twelve get
// one.
ErasureEncoder ErasureEncoder::for_message(ByteView message)
{
    if (message.size() % 2 != 0 || message.size() > (std::size_t {1} << 16) * kPolys)
        throw Error(ErrorCode::InvalidArgument, "erasure code message length");
    ErasureEncoder e;
    for (std::size_t i = 0; i < message.size() / 2; ++i)
        e.m_values[i % kPolys].push_back(be16(message.data() + 2 * i));
    return e;
}

// May change the encoder: the first x past the end of the polynomial asked for converts all of
// them. With the 40-byte message, chunk 1 reads polynomials 0 to 3 directly and converts at
// polynomial 4.
std::uint16_t ErasureEncoder::value_at(std::size_t poly, std::uint16_t x)
{
    if (!m_interpolated) {
        if (x < m_values[poly].size())
            return m_values[poly][x];
        // All are converted together because the single flag m_interpolated describes the whole
        // array, here and in the stored form.
        for (auto &values : m_values) {
            std::vector<std::uint16_t> xs(values.size());
            for (std::size_t i = 0; i < xs.size(); ++i)
                xs[i] = static_cast<std::uint16_t>(i);
            values = interpolate(xs, values);
        }
        m_interpolated = true;
    }
    return evaluate(m_values[poly], x);
}

Chunk ErasureEncoder::chunk_at(std::uint16_t index)
{
    Chunk chunk;
    chunk.index = index;
    for (std::size_t p = 0; p < kPolys; ++p) {
        const std::uint16_t v = value_at(p, index);
        chunk.data[2 * p] = static_cast<std::uint8_t>(v >> 8);
        chunk.data[2 * p + 1] = static_cast<std::uint8_t>(v);
    }
    return chunk;
}

// The same before and after interpolation, since n points give n coefficients.
// V1State::deserialize relies on this to check the size of a stored encoder.
std::size_t ErasureEncoder::stored_values() const
{
    std::size_t n = 0;
    for (const auto &values : m_values)
        n += values.size();
    return n;
}

Chunk ErasureEncoder::next_chunk()
{
    // Only the low 16 bits select the chunk, so after index 65535 comes index 0 again, while the
    // stored counter keeps counting.
    const Chunk chunk = chunk_at(static_cast<std::uint16_t>(m_next));
    m_next += 1; // wraps like the index on the wire
    return chunk;
}

Bytes ErasureEncoder::serialize() const
{
    ProtoWriter w;
    w.varint_if_nonzero(1, m_next);
    for (const auto &values : m_values) {
        Bytes b;
        for (auto v : values)
            put_be16(b, v);
        // The field number tells the reader what the values are: 2 for points, 3 for coefficients.
        w.bytes_field(m_interpolated ? 3 : 2, b);
    }
    return w.take();
}

ErasureEncoder ErasureEncoder::deserialize(ByteView bytes)
{
    ErasureEncoder e;
    std::vector<Bytes> points, polys;
    ProtoReader r(bytes);
    ProtoField f;
    while (r.next(f)) {
        if (f.number == 1)
            e.m_next = f.as_u32();
        else if (f.number == 2)
            points.push_back(f.as_bytes_copy());
        else if (f.number == 3)
            polys.push_back(f.as_bytes_copy());
    }
    // With neither kind present the source is the empty list of polynomials, which fails the count
    // check below.
    const bool use_points = !points.empty();
    if (use_points && !polys.empty())
        bad_state("erasure encoder holds points and polynomials");
    const auto &source = use_points ? points : polys;
    if (source.size() != kPolys)
        bad_state("erasure encoder polynomial count");
    for (std::size_t p = 0; p < kPolys; ++p) {
        if (!use_points && source[p].empty())
            bad_state("empty erasure polynomial");
        e.m_values[p] = be16_values(source[p]);
    }
    e.m_interpolated = !use_points;
    return e;
}

ErasureDecoder ErasureDecoder::for_length(std::size_t bytes)
{
    if (bytes % 2 != 0)
        throw Error(ErrorCode::InvalidArgument, "erasure code message length");
    ErasureDecoder d;
    d.m_needed = bytes / 2;
    return d;
}

// The split of for_message seen from the receiver. With 20 symbols, 20 / 16 = 1 and the remainder
// is 4, so polynomials 0 to 3 need two points and the others one.
std::size_t ErasureDecoder::needed_for(std::size_t poly) const
{
    return m_needed / kPolys + (poly < m_needed % kPolys ? 1 : 0);
}

void ErasureDecoder::add_chunk(const Chunk &chunk)
{
    for (std::size_t p = 0; p < kPolys; ++p) {
        const Point pt {chunk.index, be16(chunk.data.data() + 2 * p)};
        auto &points = m_points[p];
        // Points of the message itself are always kept; others only while some are missing.
        if (pt.x >= needed_for(p) && points.size() >= needed_for(p))
            continue;
        // Inserting at the lower bound keeps the list sorted and free of duplicate x. A repeated
        // chunk index replaces the earlier value and so never counts twice towards the needed
        // points.
        auto at = std::lower_bound(points.begin(), points.end(), pt.x,
            [](const Point &a, std::uint16_t x) { return a.x < x; });
        if (at != points.end() && at->x == pt.x)
            *at = pt;
        else
            points.insert(at, pt);
    }
}

std::optional<Bytes> ErasureDecoder::message() const
{
    if (m_complete)
        return std::nullopt;
    // Every polynomial must have enough points of its own, as a surplus in one cannot make up for
    // a gap in another.
    for (std::size_t p = 0; p < kPolys; ++p)
        if (m_points[p].size() < needed_for(p))
            return std::nullopt;

    std::array<std::optional<std::vector<std::uint16_t>>, kPolys> polys;
    Bytes out;
    out.reserve(2 * m_needed);
    for (std::size_t i = 0; i < m_needed; ++i) {
        const std::size_t p = i % kPolys;
        const auto x = static_cast<std::uint16_t>(i / kPolys);
        const auto &points = m_points[p];
        auto at = std::lower_bound(points.begin(), points.end(), x,
            [](const Point &a, std::uint16_t v) { return a.x < v; });
        std::uint16_t y;
        if (at != points.end() && at->x == x) {
            y = at->y;
        } else {
            // Interpolates only a polynomial with a missing symbol, and at most once per call. If
            // two points are needed and chunks 0 and 5 arrived, the symbol at x = 1 comes from the
            // line through those two.
            if (!polys[p]) {
                const std::size_t n = needed_for(p);
                std::vector<std::uint16_t> xs(n), ys(n);
                // Any n distinct points fix a polynomial of degree below n, so the first n are
                // enough and further ones are left out.
                for (std::size_t k = 0; k < n; ++k) {
                    xs[k] = points[k].x;
                    ys[k] = points[k].y;
                }
                polys[p] = interpolate(xs, ys);
            }
            y = evaluate(*polys[p], x);
        }
        put_be16(out, y);
    }
    return out;
}

Bytes ErasureDecoder::serialize() const
{
    ProtoWriter w;
    w.varint_if_nonzero(1, m_needed);
    w.varint_field(2, kPolys);
    // Each point takes four bytes, x before y, and each polynomial gets its own field so that its
    // position identifies it.
    for (const auto &points : m_points) {
        Bytes b;
        for (const auto &pt : points) {
            put_be16(b, pt.x);
            put_be16(b, pt.y);
        }
        w.bytes_field(3, b);
    }
    w.varint_if_nonzero(4, m_complete ? 1 : 0);
    return w.take();
}

// The needed count is taken as stored; V1State::deserialize compares it with the size its state
// expects. Field 2, the number of polynomials, is not read, as the number of point lists is
// checked instead.
ErasureDecoder ErasureDecoder::deserialize(ByteView bytes)
{
    ErasureDecoder d;
    std::vector<Bytes> points;
    ProtoReader r(bytes);
    ProtoField f;
    while (r.next(f)) {
        if (f.number == 1)
            d.m_needed = f.as_u32();
        else if (f.number == 3)
            points.push_back(f.as_bytes_copy());
        else if (f.number == 4)
            d.m_complete = f.as_u64() != 0;
    }
    if (points.size() != kPolys)
        bad_state("erasure decoder polynomial count");
    for (std::size_t p = 0; p < kPolys; ++p) {
        if (points[p].size() % 4 != 0 || points[p].size() / 4 > kMaxStoredPoints)
            bad_state("erasure decoder points");
        auto &list = d.m_points[p];
        for (std::size_t i = 0; i < points[p].size(); i += 4)
            list.push_back({be16(points[p].data() + i), be16(points[p].data() + i + 2)});
        // Sorted by x; of points with the same x the last stored one stays, as when added.
        std::stable_sort(
            list.begin(), list.end(), [](const Point &a, const Point &b) { return a.x < b.x; });
        std::vector<Point> unique;
        for (const Point &pt : list) {
            if (!unique.empty() && unique.back().x == pt.x)
                unique.back() = pt;
            else
                unique.push_back(pt);
        }
        list = std::move(unique);
    }
    return d;
}

} // namespace sigproto::detail::spqr
