// Parameters go to the server as text (it parses them with the type it inferred); results come
// back in binary and are decoded here by the column's type.
#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal/platform/pg/pg.h"
#include "internal/platform/text.h"

namespace quillmoor::pg {
namespace {

// Type OIDs, as in pg_type.
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kUnknown = 705,
  kBpchar = 1042,
  kVarchar = 1043,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kJsonb = 3802,
  kBoolArray = 1000,
  kInt2Array = 1005,
  kInt4Array = 1007,
  kTextArray = 1009,
  kVarcharArray = 1015,
  kInt8Array = 1016,
  kBpcharArray = 1014,
  kNameArray = 1003,
};

// Microseconds between 1970-01-01 and PostgreSQL's epoch 2000-01-01.
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000LL;

// Used in error messages; an OID without a case still gives a usable one: 1700 reads "type oid
// 1700".
std::string TypeName(Oid oid) {
  switch (oid) {
    case kBool:
      return "bool";
    case kBytea:
      return "bytea";
    case kChar:
      return "\"char\"";
    case kName:
      return "name";
    case kInt8:
      return "int8";
    case kInt2:
      return "int2";
    case kInt4:
      return "int4";
    case kText:
      return "text";
    case kOid:
      return "oid";
    case kJson:
      return "json";
    case kFloat4:
      return "float4";
    case kFloat8:
      return "float8";
    case kUnknown:
      return "unknown";
    case kBpchar:
      return "bpchar";
    case kVarchar:
      return "varchar";
    case kTimestamp:
      return "timestamp";
    case kTimestamptz:
      return "timestamptz";
    case kJsonb:
      return "jsonb";
    case kInt2Array:
      return "int2[]";
    case kInt4Array:
      return "int4[]";
    case kInt8Array:
      return "int8[]";
    case kTextArray:
      return "text[]";
    case kVarcharArray:
      return "varchar[]";
    case kBoolArray:
      return "bool[]";
    default:
      return "type oid " + std::to_string(oid);
  }
}

// Reads a T sent in network byte order, after the caller has made sure that sizeof(T) bytes are
// there. The bytes 01 02 give 258 as an int16.
template <typename T>
T LoadBE(const char* p) {
  T v;
  // A copy, not a cast pointer, because p may have any alignment: in a text array a length follows
  // an element of any size.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// A value's bytes as libpq holds them, not a copy: data points into the PGresult. An empty value
// has non-null data and len 0, which keeps it apart from NULL.
struct Cell {
  const char* data = nullptr;
  int len = 0;
  Oid type = 0;
};

// Decoding failures name no column; Row adds that.
Result<std::int64_t> DecodeInt(const Cell& c) {
  auto want = [&](int n) { return c.len == n; };
  switch (c.type) {
    case kInt2:
      if (want(2)) return LoadBE<std::int16_t>(c.data);
      break;
    case kInt4:
      if (want(4)) return LoadBE<std::int32_t>(c.data);
      break;
    case kOid:
      // Unsigned, since OIDs go up to 4294967295: the bytes FF FF FF FF give that and not -1.
      if (want(4)) return LoadBE<std::uint32_t>(c.data);
      break;
    case kInt8:
      if (want(8)) return LoadBE<std::int64_t>(c.data);
      break;
    default:
      return Fail("cannot read " + TypeName(c.type) + " as an integer");
  }
  return Fail("malformed " + TypeName(c.type) + " value");
}

Result<bool> DecodeBool(const Cell& c) {
  if (c.type != kBool) return Fail("cannot read " + TypeName(c.type) + " as bool");
  if (c.len != 1) return Fail("malformed bool value");
  return c.data[0] != 0;
}

// The bytes are swapped as an integer and then reinterpreted as IEEE 754. A float4 widens exactly,
// so 0.1 stored as float4 reads as about 0.10000000149.
Result<double> DecodeDouble(const Cell& c) {
  if (c.type == kFloat8 && c.len == 8) return std::bit_cast<double>(LoadBE<std::uint64_t>(c.data));
  if (c.type == kFloat4 && c.len == 4) return static_cast<double>(std::bit_cast<float>(LoadBE<std::uint32_t>(c.data)));
  if (c.type == kFloat8 || c.type == kFloat4) return Fail("malformed " + TypeName(c.type) + " value");
  return Fail("cannot read " + TypeName(c.type) + " as double");
}

// Apart from jsonb, the accepted types are their plain bytes on the wire, so a view needs no
// decoding. With bytea the view may hold NUL bytes.
Result<std::string_view> DecodeTextView(const Cell& c) {
  switch (c.type) {
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kUnknown:
    case kJson:
    case kChar:
    case kBytea:
      return std::string_view(c.data, static_cast<std::size_t>(c.len));
    case kJsonb:
      // Binary jsonb is a version byte (1) and the JSON text.
      if (c.len < 1 || c.data[0] != 1) return Fail("unsupported jsonb format version");
      return std::string_view(c.data + 1, static_cast<std::size_t>(c.len - 1));
    default:
      return Fail("cannot read " + TypeName(c.type) + " as text");
  }
}

Result<std::string> DecodeText(const Cell& c) {
  Result<std::string_view> v = DecodeTextView(c);
  if (!v) return Fail(v.error());
  return std::string(*v);
}

// Both types count microseconds from 2000-01-01, and a timestamp without zone is taken as UTC. A
// value of 0 becomes 946684800000000 microseconds since 1970.
Result<Timestamp> DecodeTime(const Cell& c) {
  if (c.type != kTimestamptz && c.type != kTimestamp) return Fail("cannot read " + TypeName(c.type) + " as a time");
  if (c.len != 8) return Fail("malformed " + TypeName(c.type) + " value");
  std::int64_t pg = LoadBE<std::int64_t>(c.data);
  // PostgreSQL sends infinity and -infinity as the largest and smallest int64. Adding the epoch to
  // the smallest would not overflow but give an ordinary-looking time, so both are caught first.
  if (pg == INT64_MAX || pg == INT64_MIN) return Fail("cannot read an infinite " + TypeName(c.type));
  std::int64_t unix_us = 0;
  if (__builtin_add_overflow(pg, kPgEpochMicros, &unix_us)) return Fail(TypeName(c.type) + " out of range");
  return Timestamp(std::chrono::microseconds(unix_us));
}

// A one-dimensional binary array: its element type and cells (data == nullptr for NULL).
Result<std::vector<Cell>> DecodeArray(const Cell& c, std::initializer_list<Oid> accepted) {
  bool ok = false;
  for (Oid a : accepted) ok = ok || a == c.type;
  if (!ok) return Fail("cannot read " + TypeName(c.type) + " as this kind of array");
  // p walks big-endian 32-bit fields: the number of dimensions, a NULL flag (not needed here) and
  // the element OID; then the size and lower bound; then each element's length and bytes. An
  // int4[] of {7,NULL} is 1, 1, 23, then 2, 1, then 4, 7, then -1: 32 bytes that give two cells,
  // the second with null data.
  const char* p = c.data;
  const char* end = c.data + c.len;
  auto need = [&](std::ptrdiff_t n) { return end - p >= n; };
  if (!need(12)) return Fail("malformed array value");
  std::int32_t ndim = LoadBE<std::int32_t>(p);
  Oid elem = LoadBE<std::uint32_t>(p + 8);
  p += 12;
  std::vector<Cell> out;
  // An empty array comes as zero dimensions, with no size or lower bound after the header, so this
  // test must precede the next read.
  if (ndim == 0) return out;
  if (ndim != 1) return Fail("cannot read a " + std::to_string(ndim) + "-dimensional array as a list");
  if (!need(8)) return Fail("malformed array value");
  std::int32_t count = LoadBE<std::int32_t>(p);
  p += 8;  // size and lower bound
  if (count < 0) return Fail("malformed array value");
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    if (!need(4)) return Fail("malformed array value");
    std::int32_t len = LoadBE<std::int32_t>(p);
    p += 4;
    // NULL is a length of -1 with no bytes behind it, so p already stands at the next length. A
    // length of 0 is an empty value and goes on below.
    if (len < 0) {
      out.push_back(Cell{nullptr, 0, elem});
      continue;
    }
    if (!need(len)) return Fail("malformed array value");
    out.push_back(Cell{p, len, elem});
    p += len;
  }
  return out;
}

// Decodes an array with the element decoder the caller gives. The list is built apart and moved
// into out at the end, so out keeps its old content on failure. NULL elements are refused because
// a plain T cannot express them.
template <typename T, typename Decode>
Result<void> ReadList(const Cell& c, std::initializer_list<Oid> accepted, Decode decode, std::vector<T>& out) {
  auto cells = DecodeArray(c, accepted);
  if (!cells) return Fail(cells.error());
  std::vector<T> list;
  list.reserve(cells->size());
  for (const Cell& e : *cells) {
    if (e.data == nullptr) return Fail("array has a NULL element");
    auto v = decode(e);
    if (!v) return Fail(v.error());
    list.push_back(static_cast<T>(*v));
  }
  out = std::move(list);
  return {};
}

// Writes one element of a PostgreSQL array literal. Inside the quotes only the quote and the
// backslash need escaping: a"b\c becomes "a\"b\\c".
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
}

}  // namespace

// ---- Param ----

void Param::SetInt(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  text_.assign(buf, end);
}

Param::Param(double v) {
  if (std::isnan(v)) {
    text_ = "NaN";
  } else if (std::isinf(v)) {
    text_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[32];
    // Gives the shortest text that parses back to the same double, so 0.1 goes out as 0.1; that
    // takes at most 24 characters.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    text_.assign(buf, end);
  }
}

Param::Param(const char* v) {
  if (v == nullptr) {
    null_ = true;
  } else {
    text_ = v;
  }
}

Param::Param(std::string_view v) {
  // libpq takes text parameters as C strings, so a NUL inside would cut the value short. A
  // constructor cannot return a Result, so the failure is kept in error_.
  if (v.find('\0') != std::string_view::npos) {
    error_ = "text contains a NUL byte";
    return;
  }
  text_.assign(v);
}

Param::Param(Bytea v) {
  text_.reserve(2 + v.bytes.size() * 2);
  text_ = "\\x";
  AppendHex(text_, v.bytes);
}

Param::Param(Timestamp v) {
  using namespace std::chrono;
  // floor, because a cast rounds toward zero and would make tod negative before 1970. One
  // microsecond before 1970 gives the day 1969-12-31 and a tod of 23:59:59.999999.
  auto day = floor<days>(v);
  year_month_day ymd(day);
  auto tod = v - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto us = tod - h - m - s;
  int year = static_cast<int>(ymd.year());
  // The chrono calendar has a year 0 and PostgreSQL does not: year 0 goes out as 0001 BC, and year
  // -43 as 0044 BC.
  bool bc = year <= 0;
  if (bc) year = 1 - year;
  char buf[64];
  // The fixed +00 states UTC, so the session's time zone does not shift a value read as
  // timestamptz.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld+00%s", year, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()), static_cast<int>(m.count()),
                static_cast<int>(s.count()), static_cast<long long>(us.count()), bc ? " BC" : "");
  text_ = buf;
}

Param::Param(const std::vector<std::int64_t>& v) {
  text_ = "{";
  char buf[24];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) text_ += ',';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v[i]);
    text_.append(buf, end);
  }
  text_ += '}';
}

Param::Param(const std::vector<std::int32_t>& v) : Param(std::vector<std::int64_t>(v.begin(), v.end())) {}

Param::Param(const std::vector<std::string>& v) {
  text_ = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // One bad element fails the whole parameter. text_ is then an unfinished literal, so error_
    // has to be looked at before text_.
    if (v[i].find('\0') != std::string::npos) {
      error_ = "text contains a NUL byte";
      return;
    }
    if (i > 0) text_ += ',';
    // Always quoted, so that "NULL", "" and texts with commas or braces stay texts.
    AppendQuoted(text_, v[i]);
  }
  text_ += '}';
}

// ---- Row ----

namespace {

Error ColumnError(const pg_result* r, int col, const Error& why) {
  const char* name = PQfname(r, col);
  return Error::New("column " + std::to_string(col) + " (\"" + std::string(name ? name : "") + "\"): " + why.Text());
}

}  // namespace

int Row::Columns() const { return PQnfields(result_.get()); }

std::string_view Row::ColumnName(int col) const {
  const char* name = PQfname(result_.get(), col);
  return name ? std::string_view(name) : std::string_view();
}

bool Row::IsNull(int col) const { return PQgetisnull(result_.get(), row_, col) == 1; }

// Comes first in each Read, because libpq answers an index out of range with a default, such as a
// null pointer from PQgetvalue, and not with an error the decoders could pass on.
Result<void> Row::CheckColumn(int col) const {
  if (row_ < 0 || row_ >= PQntuples(result_.get())) return Fail("row " + std::to_string(row_) + " out of range");
  if (col < 0 || col >= Columns()) {
    return Fail("column " + std::to_string(col) + " out of range (the result has " + std::to_string(Columns()) +
                " columns)");
  }
  return {};
}

Result<void> Row::CheckScanCount(int n) const {
  if (n != Columns()) {
    return Fail("Scan of " + std::to_string(n) + " values from a row of " + std::to_string(Columns()) + " columns");
  }
  return {};
}

namespace {

// The cell at (row, col), or an error naming the column when it is NULL or not binary.
Result<Cell> GetCell(const pg_result* r, int row, int col) {
  // NULL is tested first, since libpq presents a NULL field as an empty string of length 0, which
  // a decoder would take for empty text or a malformed number.
  if (PQgetisnull(r, row, col)) return Fail(ColumnError(r, col, Error::New("is NULL; read it into a std::optional")));
  // Format 1 is binary. In text format the digits would be taken for the value's bytes: the text
  // 1234 has exactly the four bytes an int4 wants.
  if (PQfformat(r, col) != 1) return Fail(ColumnError(r, col, Error::New("not in binary format")));
  return Cell{PQgetvalue(r, row, col), PQgetlength(r, row, col), PQftype(r, col)};
}

// The path of each single-value Read: fetch, decode, store. Errors from GetCell already name the
// column, so only those of decode are wrapped, and out is written only on success.
template <typename T, typename Decode>
Result<void> ReadScalar(const pg_result* r, int row, int col, T& out, Decode decode) {
  auto cell = GetCell(r, row, col);
  if (!cell) return Fail(cell.error());
  auto v = decode(*cell);
  if (!v) return Fail(ColumnError(r, col, v.error()));
  out = std::move(*v);
  return {};
}

}  // namespace

Result<void> Row::Read(int col, bool& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  return ReadScalar(result_.get(), row_, col, out, DecodeBool);
}

Result<void> Row::Read(int col, std::int32_t& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  // Goes by the value and not the column's width: an int8 holding 7 is read, one holding
  // 3000000000 fails.
  return ReadScalar(result_.get(), row_, col, out, [](const Cell& c) -> Result<std::int32_t> {
    auto v = DecodeInt(c);
    if (!v) return Fail(v.error());
    if (*v < INT32_MIN || *v > INT32_MAX) return Fail("value " + std::to_string(*v) + " does not fit int32");
    return static_cast<std::int32_t>(*v);
  });
}

Result<void> Row::Read(int col, std::int64_t& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  return ReadScalar(result_.get(), row_, col, out, DecodeInt);
}

Result<void> Row::Read(int col, double& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  return ReadScalar(result_.get(), row_, col, out, DecodeDouble);
}

Result<void> Row::Read(int col, std::string& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  return ReadScalar(result_.get(), row_, col, out, DecodeText);
}

Result<void> Row::Read(int col, std::string_view& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  // out points into the result's memory, so the result must outlive it; the std::string overload
  // makes a copy instead.
  return ReadScalar(result_.get(), row_, col, out, DecodeTextView);
}

Result<void> Row::Read(int col, Timestamp& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  return ReadScalar(result_.get(), row_, col, out, DecodeTime);
}

Result<void> Row::Read(int col, std::chrono::system_clock::time_point& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  return ReadScalar(result_.get(), row_, col, out, [](const Cell& c) -> Result<std::chrono::system_clock::time_point> {
    auto t = DecodeTime(c);
    if (!t) return Fail(t.error());
    using Sys = std::chrono::system_clock;
    auto us = t->time_since_epoch();
    // system_clock may count in finer units than microseconds. With nanoseconds an int64 reaches
    // about 292 years either side of 1970, so the year 3000 must be refused before the conversion
    // multiplies by 1000 and overflows.
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(Sys::duration::max());
    if (us > limit || us < -limit) return Fail("time out of the range of system_clock");
    return Sys::time_point(std::chrono::duration_cast<Sys::duration>(us));
  });
}

Result<void> Row::Read(int col, std::vector<std::string>& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  // Arrays bypass ReadScalar, because ReadList also needs the accepted array types and fills out
  // itself. A NULL array is an error, while an empty one gives an empty vector.
  auto cell = GetCell(result_.get(), row_, col);
  if (!cell) return Fail(cell.error());
  auto r = ReadList(*cell, {kTextArray, kVarcharArray, kBpcharArray, kNameArray}, DecodeText, out);
  if (!r) return Fail(ColumnError(result_.get(), col, r.error()));
  return {};
}

Result<void> Row::Read(int col, std::vector<std::int64_t>& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  auto cell = GetCell(result_.get(), row_, col);
  if (!cell) return Fail(cell.error());
  auto r = ReadList(*cell, {kInt2Array, kInt4Array, kInt8Array}, DecodeInt, out);
  if (!r) return Fail(ColumnError(result_.get(), col, r.error()));
  return {};
}

Result<void> Row::Read(int col, std::vector<std::int32_t>& out) const {
  if (auto ok = CheckColumn(col); !ok) return ok;
  auto cell = GetCell(result_.get(), row_, col);
  if (!cell) return Fail(cell.error());
  auto decode = [](const Cell& c) -> Result<std::int32_t> {
    auto v = DecodeInt(c);
    if (!v) return Fail(v.error());
    if (*v < INT32_MIN || *v > INT32_MAX) return Fail("value " + std::to_string(*v) + " does not fit int32");
    return static_cast<std::int32_t>(*v);
  };
  auto r = ReadList(*cell, {kInt2Array, kInt4Array, kInt8Array}, decode, out);
  if (!r) return Fail(ColumnError(result_.get(), col, r.error()));
  return {};
}

// ---- Rows ----

std::size_t Rows::Size() const { return result_ ? static_cast<std::size_t>(PQntuples(result_.get())) : 0; }

std::int64_t Rows::Affected() const {
  if (!result_) return 0;
  // libpq gives the count as text, and an empty string for commands that have none; from_chars
  // then leaves v at 0.
  const char* n = PQcmdTuples(const_cast<PGresult*>(result_.get()));
  std::int64_t v = 0;
  if (n != nullptr) std::from_chars(n, n + std::strlen(n), v);
  return v;
}

}  // namespace quillmoor::pg
