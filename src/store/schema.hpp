// The tables of the database file as a new file gets them, at the current schema version.
// Kept apart from the opening logic so the whole layout reads in one place.
#pragma once

namespace vm {

// Four "CREATE TABLE if not exists" statements: files, libraries, meta, libmeta.
extern const char* const creation_batch;

}  // namespace vm
