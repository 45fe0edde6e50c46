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

// libpq decides what the password is; where it refuses the text, or reads it
// otherwise than the masking would, the text is masked conservatively.
TEST(DatabaseUrlTest, TrickyAndMalformedTextsNeverShowThePassword) {
  struct Case {
    const char* text;
    const char* masked;
  };
  // clang-format off
  const Case cases[] = {
    {"host=db password = 'a b' dbname=hist",              "host=db password = **** dbname=hist"},
    {"host=db password='it\\'s \"pw\"' user=bk",          "host=db password=**** user=bk"},
    {"host=db password=a\\ b user=bk",                     "host=db password=**** user=bk"},
    {"password='' host=db",                               "password=**** host=db"},
    {"password=a host=db password=b",                     "password=**** host=db password=****"},
    {"host=db application_name='password=x'",             "host=db application_name='password=x'"},
    {"postgresql://bk:p%20w%40x@db/hist",                 "postgresql://bk:****@db/hist"},
    {"postgresql://bk@db/hist?password=p%26w&sslmode=require", "postgresql://bk@db/hist?password=****&sslmode=require"},
    {"postgresql://bk:one@db/hist?password=two",          "postgresql://bk:****@db/hist?password=****"},
    // libpq ends the user info at the first '@': what follows is no host to show.
    {"postgresql://bk:p@ss@db/hist",                      "postgresql://****@db/hist"},
    // An encoded keyword: libpq reads a password the masking did not find.
    {"postgresql://db/hist?pass%77ord=x",                 "postgresql://db/hist?****"},
    // Refused by libpq.
    {"host=db password='unterminated",                    "host=db password=****"},
    {"host=db password pw",                               "host=db password=****"},
    {"host=db PASSWORD=pw",                               "host=db PASSWORD=****"},
    {"host=db password=pw nosuch=1",                      "host=db password=****"},
    {"postgresql://bk:p%zzw@db/hist",                     "postgresql://****@db/hist"},
    {"postgresql://bk:pw@db/hist?password=x&nosuch=1",    "postgresql://****@db/hist?****"},
    {"postgresql://db/hist?nosuch=1&pass%77ord=x",        "postgresql://db/hist?****"},
    {"postgresql://bk:p?w@db/hist?nosuch=1",              "postgresql://****"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bk::MaskDatabaseUrl(c.text), c.masked);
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
