#include "platform/db/database_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MaskCase {
  const char* text;
  const char* masked;
  bool postgres;
};

TEST(DatabaseUrlTest, PasswordsAreMaskedInEveryForm) {
  // clang-format off
  const MaskCase cases[] = {
    {"postgresql://bk:s3cr%40t@db.example:5432/hist", "postgresql://bk:****@db.example:5432/hist", true},
    {"postgres://bk:pw@/hist?host=/run/pg",          "postgres://bk:****@/hist?host=/run/pg",     true},
    {"postgresql://bk@db/hist?sslmode=require&password=pw2", "postgresql://bk@db/hist?sslmode=require&password=****", true},
    {"postgresql://db/hist",                          "postgresql://db/hist",                      true},
    {"host=db dbname=hist password=pw user=bk",       "host=db dbname=hist password=**** user=bk", true},
    {"host=db password = 'p w\\'x' dbname=hist",      "host=db password = **** dbname=hist",       true},
    {"/var/lib/bkcore/history.db",                    "/var/lib/bkcore/history.db",                false},
  };
  // clang-format on
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bk::MaskDatabaseUrl(c.text), c.masked);
    EXPECT_EQ(bk::IsPostgresConnectionText(c.text), c.postgres);
  }
}

// A libpq message may quote what it could not parse; the password goes,
// whether it is quoted as written or decoded.
TEST(DatabaseUrlTest, ScrubRemovesThePasswordAsWrittenAndDecoded) {
  const std::string url = "postgresql://bk:s3cr%40t@db/hist";
  EXPECT_EQ(bk::ScrubDatabasePassword("bad token \"s3cr%40t\" and s3cr@t", url),
            "bad token \"****\" and ****");
  EXPECT_EQ(bk::ScrubDatabasePassword("password was 'p w'x'", "host=db password='p w\\'x'"),
            "password was '****'");
  EXPECT_EQ(bk::ScrubDatabasePassword("nothing to hide", "host=db"), "nothing to hide");
}

}  // namespace
