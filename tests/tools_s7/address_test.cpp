// Siemens addresses: every accepted form with what it selects, and every refusal with its reason.

#include <gtest/gtest.h>

#include "s7/client.h"
#include "tools/s7/address.h"

namespace {

using s7cli::ParseAddress;

// One accepted address and the fields it must parse to. name is the address in capitals without
// blanks or type. db is 0 outside data blocks, and bit is 0 where the address selects no bit.
struct Good {
  const char* text;
  const char* name;
  int64_t area, db, start, bit;
  // The type written after the colon or, without one, the type that follows from the address
  // width: DBW gives WORD with 2 bytes.
  const char* type;
  int64_t bytes;
};

TEST(Address, EveryAcceptedFormSelectsItsAreaOffsetAndType) {
  const Good cases[] = {
      {"DB1.DBX0.3", "DB1.DBX0.3", s7::s7areadb, 1, 0, 3, "BOOL", 1},
      {"DB1.DBB2", "DB1.DBB2", s7::s7areadb, 1, 2, 0, "BYTE", 1},
      {"DB1.DBW4", "DB1.DBW4", s7::s7areadb, 1, 4, 0, "WORD", 2},
      {"DB65535.DBD6", "DB65535.DBD6", s7::s7areadb, 65535, 6, 0, "DWORD", 4},
      {"MB10", "MB10", s7::s7areamk, 0, 10, 0, "BYTE", 1},
      {"MW10", "MW10", s7::s7areamk, 0, 10, 0, "WORD", 2},
      {"MD12", "MD12", s7::s7areamk, 0, 12, 0, "DWORD", 4},
      {"M0.1", "M0.1", s7::s7areamk, 0, 0, 1, "BOOL", 1},
      {"IB0", "IB0", s7::s7areape, 0, 0, 0, "BYTE", 1},
      {"EB0", "EB0", s7::s7areape, 0, 0, 0, "BYTE", 1},
      {"I0.3", "I0.3", s7::s7areape, 0, 0, 3, "BOOL", 1},
      {"E0.3", "E0.3", s7::s7areape, 0, 0, 3, "BOOL", 1},
      {"IW2", "IW2", s7::s7areape, 0, 2, 0, "WORD", 2},
      {"QB0", "QB0", s7::s7areapa, 0, 0, 0, "BYTE", 1},
      {"AB0", "AB0", s7::s7areapa, 0, 0, 0, "BYTE", 1},
      {"Q0.0", "Q0.0", s7::s7areapa, 0, 0, 0, "BOOL", 1},
      {"A0.7", "A0.7", s7::s7areapa, 0, 0, 7, "BOOL", 1},
      {"T5", "T5", s7::s7areatm, 0, 5, 0, "WORD", 2},
      {"C3", "C3", s7::s7areact, 0, 3, 0, "WORD", 2},
      {"Z3", "Z3", s7::s7areact, 0, 3, 0, "WORD", 2},
      // With a type: fixed sizes must match, 8-byte types and strings start at any byte address.
      {"DB1.DBD6:REAL", "DB1.DBD6", s7::s7areadb, 1, 6, 0, "REAL", 4},
      {"MD4:DINT", "MD4", s7::s7areamk, 0, 4, 0, "DINT", 4},
      {"DB2.DBB0:STRING[20]", "DB2.DBB0", s7::s7areadb, 2, 0, 0, "STRING", 22},
      {"DB2.DBB0:STRING", "DB2.DBB0", s7::s7areadb, 2, 0, 0, "STRING", 256},
      {"DB2.DBW0:WSTRING[3]", "DB2.DBW0", s7::s7areadb, 2, 0, 0, "WSTRING", 10},
      {"DB1.DBD0:LINT", "DB1.DBD0", s7::s7areadb, 1, 0, 0, "LINT", 8},
      {"MB0:DATE_AND_TIME", "MB0", s7::s7areamk, 0, 0, 0, "DATE_AND_TIME", 8},
      {"T5:TIME", "T5", s7::s7areatm, 0, 5, 0, "TIME", 2},
      // The S7-1200/1500 types of the codecs' table.
      {"DB1.DBD0:LREAL", "DB1.DBD0", s7::s7areadb, 1, 0, 0, "LREAL", 8},
      {"DB1.DBB0:CHAR", "DB1.DBB0", s7::s7areadb, 1, 0, 0, "CHAR", 1},
      {"DB1.DBW0:WCHAR", "DB1.DBW0", s7::s7areadb, 1, 0, 0, "WCHAR", 2},
      {"DB1.DBW0:DATE", "DB1.DBW0", s7::s7areadb, 1, 0, 0, "DATE", 2},
      {"DB1.DBD0:TOD", "DB1.DBD0", s7::s7areadb, 1, 0, 0, "TOD", 4},
      {"db1.dbd0:time_of_day", "DB1.DBD0", s7::s7areadb, 1, 0, 0, "TIME_OF_DAY", 4},
      {"DB1.DBB0:DTL", "DB1.DBB0", s7::s7areadb, 1, 0, 0, "DTL", 12},
      {"MD0:IEC_TIME", "MD0", s7::s7areamk, 0, 0, 0, "IEC_TIME", 4},
      {"DB1.DBD0:LTIME", "DB1.DBD0", s7::s7areadb, 1, 0, 0, "LTIME", 8},
      {"DB1.DBD0:LTOD", "DB1.DBD0", s7::s7areadb, 1, 0, 0, "LTOD", 8},
      {"DB1.DBD0:LDT", "DB1.DBD0", s7::s7areadb, 1, 0, 0, "LDT", 8},
      {"T5:S5TIME", "T5", s7::s7areatm, 0, 5, 0, "S5TIME", 2},
      {"DB1.DBW0:INT", "DB1.DBW0", s7::s7areadb, 1, 0, 0, "INT", 2},
      // Either letter case and stray blanks.
      {" db1.dbx0.3 ", "DB1.DBX0.3", s7::s7areadb, 1, 0, 3, "BOOL", 1},
      {"md4:real", "MD4", s7::s7areamk, 0, 4, 0, "REAL", 4},
      {"MB2097151", "MB2097151", s7::s7areamk, 0, 2097151, 0, "BYTE", 1},
  };
  for (const auto& c : cases) {
    // Adds the address to each failure message, since all rows share the same checks.
    SCOPED_TRACE(c.text);
    const auto a = ParseAddress(c.text);
    // The value may be read only after a successful parse, so a refused row ends the test here and
    // the rows after it are not tried.
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(a->name, c.name);
    EXPECT_EQ(a->area, c.area);
    EXPECT_EQ(a->db, c.db);
    EXPECT_EQ(a->start, c.start);
    EXPECT_EQ(a->bit, c.bit);
    EXPECT_EQ(a->dataType, c.type);
    EXPECT_EQ(a->bytes(), c.bytes);
  }
}

// An address that must be refused, with a part of the message that says why. Several rows sit just
// outside a limit that an accepted row touches: DB65536 next to DB65535, MW2097152 next to
// MB2097151, M0.8 next to A0.7.
struct Bad {
  const char* text;
  const char* reason;
};

// The refusals the tool prints (with the accepted forms) before anything goes to the PLC.
const Bad kBadAddresses[] = {
    {"", "empty address"},
    {"X5", "unknown area"},
    {"PIW256", "unknown area"},
    {"DB.DBW0", "data block number missing"},
    {"DB0.DBW0", "data block number must be 1 to 65535"},
    {"DB65536.DBW0", "data block number must be 1 to 65535"},
    {"DB1", "a data block address goes on with .DBX, .DBB, .DBW or .DBD"},
    {"DB1.DBQ0", "a data block address goes on with .DBX, .DBB, .DBW or .DBD"},
    {"DB1.DBW", "byte offset missing"},
    {"MW2097152", "byte offset must be 0 to 2097151"},
    {"MW99999999999", "byte offset must be 0 to 2097151"},
    {"DB1.DBX0", "bit number missing"},
    {"M0", "bit number missing"},
    {"M0.8", "bit number must be 0 to 7"},
    {"DB1.DBW0.1", "takes no bit number"},
    {"T", "timer number missing"},
    {"C65536", "counter number must be 0 to 65535"},
    {"MW10X", "unexpected \"X\" after the address"},
    {"MW10:", "type missing after ':'"},
    {"MW10:FLOAT", "unknown type FLOAT"},
    {"DB1.DBW4:REAL", "REAL covers 4 bytes, the address 2"},
    {"MD4:INT", "INT covers 2 bytes, the address 4"},
    {"T5:DINT", "DINT covers 4 bytes, the address 2"},
    {"T5:STRING[4]", "a timer or counter cell holds 2 bytes"},
    {"MB0:BOOL", "BOOL needs a bit address"},
    {"M0.1:BYTE", "a bit address reads only as BOOL"},
    {"DB1.DBB0:STRING[0]", "STRING length must be 1 to 254"},
    {"DB1.DBB0:STRING[255]", "STRING length must be 1 to 254"},
    {"DB1.DBB0:STRING[20", "a string length is written as STRING[20]"},
    {"MW0:INT[2]", "INT takes no length"},
};

// Rows with a type check that its size fits the address: REAL needs 4 bytes, so it is refused on
// the 2 of DBW4. Types of 8 bytes and strings are accepted on narrower addresses, except that a
// string is refused on a timer.
TEST(Address, EveryRefusalNamesItsReason) {
  for (const auto& c : kBadAddresses) {
    SCOPED_TRACE(c.text);
    const auto a = ParseAddress(c.text);
    ASSERT_FALSE(a.ok());
    // The message must quote the address as it was typed, and that also holds for the empty one,
    // which appears as a pair of quotes.
    EXPECT_NE(a.error().Text().find(std::string("bad address \"") + c.text + "\""), std::string::npos)
        << a.error().Text();
    // Searches for the reason instead of comparing the whole text, so wording around it may change
    // without breaking the rows.
    EXPECT_NE(a.error().Text().find(c.reason), std::string::npos) << a.error().Text();
  }
}

}  // namespace
