// The rail file's byte format: a self-describing binary encoding. A stream is a
// sequence of messages (byte count, then the bytes); each message starts with
// a signed type number: negative numbers define a type (record or array type,
// with field names and field types), positive numbers carry a value. Records
// are written as (field delta, value) pairs for the fields that are not zero,
// ended by a 0 byte, so a reader matches fields by name and copes with other
// field orders, extra fields and missing fields.
//
// Integers: 0..127 as one byte; larger as a byte holding -n (0xFF for n = 1
// down to 0xF8 for n = 8) and n big-endian bytes without leading zeros.
// Signed integers are stored as unsigned (i >= 0 ? 2i : 2(-i-1)+1).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "console/result.h"
#include "rail/rail_data.h"

namespace rail {

// Built-in type numbers; defined types start at 64.
enum : int64_t { typeInt = 2, typeUint = 3, typeString = 6, firstDefinedType = 64 };

// Encoding primitives, appended to `out`. Used by the writer and by tests and
// fuzz seeds that build streams by hand.
void putUint(std::string& out, uint64_t v);
void putInt(std::string& out, int64_t v);
void putString(std::string& out, std::string_view s);
// Appends one message: the byte count of `body`, then `body`.
void putMessage(std::string& out, std::string_view body);

// Receives the stream one message at a time (count and bytes in one piece).
using ByteSink = std::function<Result<void>(std::string_view)>;

// Writes `d` as one rail file: the five type definitions (RailData -64,
// []int32 -65, []railWay -68, railWay -66, []uint32 -67), each handed to
// `sink` with one call, and the value message (64): by default also in one
// call; with a `piece` size in consecutive pieces of at least that many bytes
// (the last one smaller), so that the encoded data is never held whole. The
// bytes are the same either way. Stops at the sink's first error and returns
// it unchanged.
Result<void> writeRailData(const RailData& d, const ByteSink& sink, size_t piece = SIZE_MAX);

// The whole stream of writeRailData as bytes.
std::string encodeRailData(const RailData& d);

// Reads the first value of a rail file held in `bytes`; anything after that
// message is not looked at. Fields are matched by name; a field of the file
// the record lacks is skipped, a field the file lacks stays zero or empty.
// Fails (German text, without the file name, ending in "(Nachricht bei Byte
// N)" with the offset of the message the fault was met in) when the stream is
// cut short, a
// definition is faulty, a field's type does not fit, not one field name of a
// record matches, or the data breaks the invariants of RailData (Lat and Lon
// of equal length, every node index below it, at least 2 nodes per way).
// Every count and length is checked against the bytes left before anything is
// allocated. The result does not refer to `bytes`. Any task may call it.
Result<RailData> readRailData(std::string_view bytes);

// The same, read from a seekable stream (an open rail file) from its current
// position, through a window of 1 MiB: the file is never held in memory as a
// whole. Counts and lengths are checked against the bytes the stream still
// holds. A read error fails with "Lesefehler".
Result<RailData> readRailData(std::istream& in);

// readRailData through a window of `window` bytes (at least 16), so tests and
// fuzzing reach every refill with small inputs.
Result<RailData> readRailDataWindowed(std::string_view bytes, size_t window);

}  // namespace rail
