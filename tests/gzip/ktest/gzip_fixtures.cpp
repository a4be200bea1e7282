// The images the host's gzip made at build time (see tests/gzip/make-fixtures.py).
#include "tests/gzip/ktest/gzip_fixture.h"
#include "gzip_fixture_data.h"

constinit const gzip_fixture* const gzip_fixture_list = gzip_fixtures;
constinit const unsigned gzip_fixture_count = sizeof gzip_fixtures / sizeof gzip_fixtures[0];
