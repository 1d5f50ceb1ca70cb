#pragma once
// The whole JSON codec, for units that both write and read: the field tables,
// the compact writer, the record reader over simdjson, the stream reader, the
// scanner for concatenated values and the re-indenter.
//
// Include only the part a unit uses: fields.hpp for the tables (types_json.hpp),
// writer.hpp to encode (no parser comes with it), read_document.hpp (the
// machinery behind reader.hpp's Unmarshal) or stream_reader.hpp to decode,
// scan.hpp and indent.hpp for their one function.

#include "internal/json/fields.hpp"         // IWYU pragma: export
#include "internal/json/indent.hpp"         // IWYU pragma: export
#include "internal/json/padded_view.hpp"    // IWYU pragma: export
#include "internal/json/read_document.hpp"  // IWYU pragma: export
#include "internal/json/reader.hpp"         // IWYU pragma: export
#include "internal/json/scan.hpp"           // IWYU pragma: export
#include "internal/json/stream_reader.hpp"  // IWYU pragma: export
#include "internal/json/writer.hpp"         // IWYU pragma: export
