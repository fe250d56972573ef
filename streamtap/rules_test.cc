/*
 * Checks the rules through their public interface, mostly with tables whose rows pair a few lines
 * of rules text with an expected outcome. A row is parsed, usually put into a gate, and the
 * resulting reason, match, summary or error text is compared. Time is a number of seconds handed
 * in by the test, so nothing waits and no clock is read. One test compares a gate holding a
 * thousand patterns with gates holding one each, and the last works on a real file in a temporary
 * directory.
 */
#include "streamtap/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "shared/text.h"
#include "testing/temp_dir.h"

namespace {

using Clock = RuleGate::Clock;
using std::chrono::seconds;
using youtube::ChatItem;

// Counted from the clock's epoch. Just the distance between two moments matters to the gate, so
// tests may also step back in time.
Clock::time_point at(int s) { return Clock::time_point() + seconds(s); }

// The fixed name is the one the expected error texts begin with.
RuleSettings parse(const std::string& content) { return RuleSettings::parse(content, "rules.txt"); }

// The refusal for `payload` from a viewer of role `role` (viewer, member,
// moderator, owner, verified, paid: a viewer's Super Chat) under `content`;
// "" when accepted.
ChatItem from(const std::string& role, const std::string& name = "@widz",
              const std::string& channel = "UCaaaaaaaaaaaaaaaaaaaaaa") {
  ChatItem item;
  item.id = "m1";
  item.author.name = name;
  item.author.channel_id = channel;
  // At most one flag is set for a role, and none for "viewer". "paid" marks the message and not
  // its author, so it stands for an ordinary viewer's Super Chat.
  item.author.member = role == "member";
  item.author.moderator = role == "moderator";
  item.author.owner = role == "owner";
  item.author.verified = role == "verified";
  item.paid = role == "paid";
  return item;
}

// Turns "no refusal" into "", which lets the tables hold plain strings. It takes the gate as const
// and starts no cooldown; a test that wants one calls accepted() itself.
std::string verdict(const RuleGate& rules, const ChatItem& item, const std::string& payload,
                    int now = 0) {
  return rules.refusal(item, payload, at(now)).value_or("");
}

TEST(RulesTest, RolesAgainstEachAllow) {
  // The order here is the column order of `verdicts` below, so a new role needs a new entry in
  // every row.
  const std::vector<std::string> roles = {"viewer", "verified", "member", "moderator", "owner",
                                          "paid"};
  struct Case {
    const char* allow;
    std::vector<const char*> verdicts;  // one for each role, in the order above
  };
  // The "verified" column equals "viewer" throughout: that badge grants nothing. The row with
  // spaces round `members` covers trimming, and the last one shows that `everyone` wins over
  // narrower roles in the same list.
  const Case cases[] = {
      {"everyone", {"", "", "", "", "", ""}},
      {"members",
       {"tylko członkowie", "tylko członkowie", "", "", "", "tylko członkowie"}},
      {"moderators",
       {"tylko moderatorzy", "tylko moderatorzy", "tylko moderatorzy", "", "",
        "tylko moderatorzy"}},
      {"owner",
       {"tylko właściciel", "tylko właściciel", "tylko właściciel", "tylko właściciel", "",
        "tylko właściciel"}},
      {"paid",
       {"tylko Super Chat", "tylko Super Chat", "tylko Super Chat", "tylko Super Chat", "", ""}},
      {" members ,paid",
       {"tylko członkowie lub Super Chat", "tylko członkowie lub Super Chat", "", "", "", ""}},
      {"moderators, owner, everyone", {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    // One gate serves all roles of a row, which works because asking for a verdict leaves it
    // unchanged.
    const RuleGate rules(parse(std::string("allow = ") + c.allow + "\n"));
    for (size_t i = 0; i < roles.size(); ++i) {
      EXPECT_EQ(verdict(rules, from(roles[i]), "hej"), c.verdicts[i])
          << "allow = " << c.allow << ", " << roles[i];
    }
  }
}

// Each setting against the roles it spares or not, and the order of checks.
TEST(RulesTest, SettingsAgainstRoles) {
  struct Case {
    const char* file;
    const char* role;
    const char* payload;
    const char* verdict;
  };
  // "pięć!" is 5 code points in 7 bytes, so it would fail a limit counted in bytes; "sześć!" is 6
  // code points. In the rows on order two rules apply at once, and the expected reason shows which
  // is checked first.
  const Case cases[] = {
      {"max_length = 5", "viewer", "pięć!", ""},  // code points, not bytes
      {"max_length = 5", "viewer", "sześć!", "za długi"},
      {"max_length = 5", "owner", "sześć!", "za długi"},  // everyone
      {"block = brzydki", "viewer", "ale brzydki", "zakazane słowo"},
      {"block = brzydki", "member", "ale brzydki", "zakazane słowo"},
      {"block = brzydki", "paid", "ale brzydki", "zakazane słowo"},
      {"block = brzydki", "moderator", "ale brzydki", ""},
      {"block = brzydki", "owner", "ale brzydki", ""},
      {"block_viewer = @Troll", "viewer", "hej", ""},
      {"block_viewer = UCaaaaaaaaaaaaaaaaaaaaaa", "viewer", "hej", "zablokowany widz"},
      {"block_viewer = UCaaaaaaaaaaaaaaaaaaaaaa", "owner", "hej", "zablokowany widz"},
      {"block_viewer = @WIDZ", "moderator", "hej", "zablokowany widz"},  // names fold case
      // Order: blocked viewer, allow, length, words.
      {"allow = members\nblock_viewer = @widz", "viewer", "hej", "zablokowany widz"},
      {"allow = members\nmax_length = 1", "viewer", "hej", "tylko członkowie"},
      {"max_length = 1\nblock = hej", "viewer", "hej", "za długi"},
  };
  for (const Case& c : cases) {
    const RuleGate rules(parse(c.file));
    // The viewer's default name is "@widz" and the channel ID is the one the `block_viewer` rows
    // spell out, so the two ways of blocking can be tried on the same author.
    EXPECT_EQ(verdict(rules, from(c.role), c.payload), c.verdict)
        << c.file << " / " << c.role << " / " << c.payload;
  }
}

TEST(RulesTest, CooldownStartsOnlyWithAnAcceptedText) {
  RuleGate rules(parse("cooldown = 30\nblock = brzydki\n"));
  // Different channel IDs make these two separate viewers to the cooldown table; from() would
  // otherwise give both the same ID.
  const ChatItem viewer = from("viewer"), other = from("viewer", "@inny", "UCbbbbbbbbbbbbbbbbbbbbbb");
  // Passing this check starts nothing by itself; the accepted() call after it does.
  EXPECT_EQ(verdict(rules, viewer, "raz", 0), "");
  rules.accepted(viewer, at(0));
  // 30 seconds from 0, asked at 10, leaves 20.
  EXPECT_EQ(verdict(rules, viewer, "dwa", 10), "odczekaj 20 s");
  EXPECT_EQ(verdict(rules, viewer, "brzydki", 10), "zakazane słowo");  // words before cooldown
  EXPECT_EQ(verdict(rules, other, "dwa", 10), "");  // per viewer
  EXPECT_EQ(verdict(rules, viewer, "trzy", 29), "odczekaj 1 s");
  // The cooldown ends at exactly 30: the comparison is strict, so that moment is already free.
  EXPECT_EQ(verdict(rules, viewer, "trzy", 30), "");
  // A refused text (here: not taken) starts nothing.
  EXPECT_EQ(verdict(rules, other, "cztery", 31), "");
  // A renamed viewer is still the same channel.
  EXPECT_EQ(verdict(rules, from("viewer", "@nowy"), "pięć", 15), "odczekaj 15 s");
  // Owner and moderators are exempt.
  for (const char* role : {"owner", "moderator"}) {
    // The entry is really written, so the empty verdict one second later comes from the exemption
    // and not from an absent entry. These authors share the viewer's channel ID, which is why the
    // viewer is accepted afresh below.
    rules.accepted(from(role), at(40));
    EXPECT_EQ(verdict(rules, from(role), "x", 41), "") << role;
  }
  // New rules keep the cooldowns under way.
  rules.accepted(viewer, at(100));
  rules.replace(parse("cooldown = 60\n"));
  // Accepted at 100, with the new 60 seconds: 100 + 60 - 130 = 30. Under the old 30 seconds the
  // wait would be over at this very moment, so the row proves both that the entry survived and
  // that the new length applies.
  EXPECT_EQ(verdict(rules, viewer, "x", 130), "odczekaj 30 s");
}

TEST(RulesTest, WordMatching) {
  struct Case {
    const char* block;
    const char* text;
    bool blocked;
  };
  // Together the rows reach all three indexes of the gate: exact first words and phrases, single
  // words open at the end, and patterns open at the start. Negative rows sit beside the positive
  // ones, such as "niebrzydki" for `brzyd*`, to show that a star loosens one side only.
  const Case cases[] = {
      {"brzydki", "to jest BRZYDKI tekst", true},            // case
      {"brzydki", "ｂｒｚｙｄｋｉ", true},                   // full-width letters
      {"filthy", "so \uFB01lthy", true},                      // ligature ﬁ
      {"brzydki", "brzy\u00ADdki", true},                    // soft hyphen dropped
      {"brzydki", "brzydkie", false},                        // whole words only
      {"brzydki", "niebrzydki", false},
      {"brzydki", "brzydki!", true},
      {"brzydki", "(brzydki)", true},
      {"ass", "class assignment", false},
      {"brzyd*", "Brzydkie słowo", true},                    // * at the end
      {"brzyd*", "brzyd", true},
      {"brzyd*", "niebrzydki", false},
      {"*brzydki", "niebrzydki", true},                      // * at the start
      {"*brzydki", "brzydkie", false},
      {"*rzyd*", "NIEBRZYDKIE", true},                       // at both ends
      {"głupi pies", "ty GŁUPI   pies!", true},             // a phrase
      {"głupi pies", "głupi, pies", true},
      {"głupi pies", "głupi kot i pies", false},
      {"głupi pies", "pies głupi", false},
      {"głupi pies*", "głupi piesek", true},
      {"*upi pies", "GŁUPI pies", true},
      {"Łódź", "łódź", true},                                // Polish letters
      {"łódź", "ŁÓDŹ", true},
      {"łódź", "lodz", false},
      {"zażółć", "zaz\u0307o\u0301\u0142c\u0301", true},     // decomposed ż, ó, ć
      {"gęś", "GĘŚ", true},
      {"1000", "mam 1000 zł", true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the assertion alone would show just true and
    // false.
    SCOPED_TRACE(std::string(c.block) + " / " + c.text);
    const RuleGate rules(parse(std::string("block = ") + c.block));
    EXPECT_EQ(rules.has_blocked_word(c.text), c.blocked);
  }
}

// A thousand blocked words of every kind find the same as one at a time.
TEST(RulesTest, ManyPatternsMatchAsEachAlone) {
  // A fixed seed gives the same patterns and texts on each run, so a failure can be repeated.
  std::minstd_rand random(7);
  // Few letters make chance matches common. "ł" and "ó" take two bytes, which puts character
  // boundaries inside words to the test.
  const std::vector<std::string> letters = {"a", "b", "ł", "ó", "z"};
  auto word = [&](int length) {
    std::string w;
    for (int i = 0; i < length; ++i) w += letters[random() % letters.size()];
    return w;
  };
  std::string file;
  std::vector<std::string> patterns;
  for (int i = 0; i < 1000; ++i) {
    // Two to five letters.
    std::string p = word(2 + static_cast<int>(random() % 4));
    // The remainder picks the kind: 1 opens the start, 2 opens the end, 3 makes a phrase of two
    // words, and 0 and 4 stay plain. Of 1000 patterns, 400 are plain and 200 are of each other
    // kind.
    if (i % 5 == 1) p = "*" + p;
    if (i % 5 == 2) p += "*";
    if (i % 5 == 3) p += " " + word(2);
    patterns.push_back(p);
    file += "block = " + p + "\n";
  }
  // Holds all the patterns at once, so matching here goes through filled indexes.
  const RuleGate all(parse(file));
  for (int t = 0; t < 300; ++t) {
    const std::string text = word(3) + " " + word(4) + " " + word(2) + " " + word(5);
    bool any = false;
    for (const std::string& p : patterns) {
      // The reference answer: a gate with a single pattern has nothing to mix up. Once one has
      // matched, `||` skips building the rest.
      any = any || RuleGate(parse("block = " + p)).has_blocked_word(text);
    }
    EXPECT_EQ(all.has_blocked_word(text), any) << text;
  }
}

TEST(RulesTest, FileErrorsNameTheLine) {
  // `error` is a fragment the message must contain; an empty one means that the content must be
  // accepted.
  struct Case {
    const char* content;
    const char* error;
  };
  const Case cases[] = {
      {"# ok\n\nallow = members\ncolour = red\n", "rules.txt, wiersz 4: nieznane ustawienie „colour”"},
      {"hold 5\n", "rules.txt, wiersz 1: brak znaku „=”"},
      {"\r\n  \r\nhold = -1\r\n", "rules.txt, wiersz 3: zła wartość „-1” ustawienia „hold”"},
      {"hold = 1.5", "zła wartość „1.5” ustawienia „hold”"},
      {"hold = 99999", "zła wartość „99999” ustawienia „hold”: oczekiwano liczby sekund od 0 do 3600"},
      {"cooldown = x", "zła wartość „x” ustawienia „cooldown”"},
      {"max_length = 0", "zła wartość „0” ustawienia „max_length”"},
      {"queue = 0", "zła wartość „0” ustawienia „queue”"},
      {"allow = members, vips", "zła wartość „members, vips” ustawienia „allow”"},
      {"allow = members,", "ustawienia „allow”"},
      {"allow =", "brak wartości ustawienia „allow”"},
      {"= 5", "brak nazwy ustawienia"},
      {"hold = 1\nhold = 2", "wiersz 2: ustawienie „hold” podane drugi raz"},
      {"block = br*zyd", "gwiazdka"},
      {"block = *", "oczekiwano słowa lub frazy"},
      {"block = 🙂 !", "oczekiwano słowa lub frazy"},
      {"Allow = everyone", "nieznane ustawienie „Allow”"},
      {"colour = red",
       "(znane: allow, cooldown, block, block_viewer, max_length, hold, queue, prefix, "
       "prefix_case)"},
      {"prefix_case = Any",
       "zła wartość „Any” ustawienia „prefix_case”: oczekiwano any albo exact"},
      {"prefix_case = any\nprefix_case = exact",
       "wiersz 2: ustawienie „prefix_case” podane drugi raz"},
      {"prefix = ", "brak wartości ustawienia „prefix”"},
      {"prefix = #napis", "brak wartości ustawienia „prefix”"},  // a comment, as everywhere
      {"prefix = ąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąą", ""},  // 50 letters
      {"prefix = ąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąąą",
       "ustawienia „prefix”: oczekiwano prefiksu do 50 znaków"},
      // A `#` glued to a value would silently keep the rule from matching.
      {"\nblock = głupi#pies", "wiersz 2: znak „#” w wartości „głupi#pies” ustawienia „block”"},
      {"block_viewer = @spamer#spam", "znak „#” w wartości „@spamer#spam”"},
      {"block = a # b#c", ""},  // a comment may hold anything
      {"hold = 5#", "znak „#” w wartości „5#” ustawienia „hold”"},
      {"allow =# everyone", "znak „#” w wartości „# everyone”"},
      {"allow = # everyone", "brak wartości ustawienia „allow”"},
  };
  // Every message is tried against each prefix: at most 20 of them.
  std::string prefixes;
  for (int i = 1; i <= 20; ++i) prefixes += "prefix = !" + std::to_string(i) + "\n";
  EXPECT_EQ(parse(prefixes).prefixes.size(), 20u);
  try {
    parse(prefixes + "prefix = !21\n");
    // Reached only if nothing was thrown; without it the test would pass in silence when the limit
    // is not enforced.
    ADD_FAILURE() << "21 prefixes accepted";
  } catch (const RulesError& e) {
    EXPECT_NE(std::string(e.what()).find("wiersz 21: zła wartość „!21” ustawienia „prefix”: "
                                         "najwyżej 20 prefiksów"),
              std::string::npos)
        << e.what();
  }
  for (const Case& c : cases) {
    // Accepted rows are dealt with here, because an empty fragment would be found in any message
    // and prove nothing.
    if (*c.error == '\0') {
      EXPECT_NO_THROW(parse(c.content)) << c.content;
      continue;
    }
    try {
      parse(c.content);
      ADD_FAILURE() << "accepted: " << c.content;
    } catch (const RulesError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // The message must stay a single line whatever the content was.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
}

// A `#` after white space starts a comment anywhere on a line; the rule
// before it is read as if the comment were not there.
TEST(RulesTest, CommentsAfterValues) {
  const RuleSettings r = parse(
      "# whole line\n"
      "  # indented\n"
      "block = głupi pies  # obelga\n"
      "block_viewer = @spamer\t# spam\n"
      "hold = 5 #sekund # i jeszcze\n"
      "queue = 3\u3000# ideographic space\n"
      "#allow = owner\n");
  // The `#allow` line is a comment, so the default remains.
  EXPECT_TRUE(r.everyone);
  // What follows the `#` does not matter: "#sekund" has no space after it and is still a comment.
  EXPECT_EQ(r.hold, seconds(5));
  // The ideographic space takes three bytes in UTF-8, so a test of just the last byte before the
  // `#` would not recognise it.
  EXPECT_EQ(r.queue, 3u);
  // The tab before the comment must go too, or the stored name would not be equal.
  EXPECT_EQ(r.blocked_viewers, std::vector<std::string>{"@spamer"});
  const RuleGate gate(r);
  // Had the comment stayed in the value, the phrase would have a third word, "obelga", and this
  // text would not match.
  EXPECT_TRUE(gate.has_blocked_word("ty głupi pies"));
  EXPECT_EQ(verdict(gate, from("viewer", "@spamer"), "hej"), "zablokowany widz");
}

TEST(RulesTest, SummaryAndDefaults) {
  // Compares the whole line, so an empty file also pins down every default that is shown.
  EXPECT_EQ(parse("").summary(),
            "Zasady: piszą: wszyscy; odstęp dla widza: brak; zakazane słowa: 0; zablokowani "
            "widzowie: 0; limit długości: brak; czas na ledomacie: brak; kolejka: do 10 tekstów");
  // Two `block` lines count as 2 although they hold three words, since entries are counted. The
  // commented line holds a `=` and must still be ignored.
  EXPECT_EQ(parse("  allow=members , paid  \n# x = y\ncooldown = 30\nblock = a\nblock = b c\n"
                  "block_viewer = @x\nmax_length = 80\nhold = 8\nqueue = 5\n")
                .summary(),
            "Zasady: piszą: członkowie, moderatorzy i właściciel oraz każdy z Super Chatem; "
            "odstęp dla widza: 30 s; zakazane słowa: 2; zablokowani widzowie: 1; limit "
            "długości: 80 znaków; czas na ledomacie: 8 s; kolejka: do 5 tekstów");
  // Each count in its Polish form; "do" takes the genitive.
  const std::pair<const char*, const char*> counts[] = {
      {"max_length = 1\nqueue = 1",
       "limit długości: 1 znak; czas na ledomacie: brak; kolejka: do 1 tekstu"},
      {"max_length = 2\nqueue = 2",
       "limit długości: 2 znaki; czas na ledomacie: brak; kolejka: do 2 tekstów"},
      {"max_length = 12\nqueue = 4",
       "limit długości: 12 znaków; czas na ledomacie: brak; kolejka: do 4 tekstów"},
      {"max_length = 22\nqueue = 21",
       "limit długości: 22 znaki; czas na ledomacie: brak; kolejka: do 21 tekstów"},
      {"max_length = 5\nqueue = 1000",
       "limit długości: 5 znaków; czas na ledomacie: brak; kolejka: do 1000 tekstów"},
  };
  for (const auto& [file, tail] : counts) {
    // Just the end is compared, which keeps the rows free of the unchanged beginning. 12 and 22
    // are both there because Polish treats them differently: "12 znaków" but "22 znaki".
    EXPECT_TRUE(text::ends_with(parse(file).summary(), tail)) << parse(file).summary();
  }
  // Prefixes are summed up only when set: without them the line ends at the queue.
  const std::pair<const char*, const char*> prefixes[] = {
      {"prefix = !napis\nprefix = na ekran:", "; prefiksy: !napis, na ekran:"},
      {"prefix_case = any",
       "; prefiksy: TEKST:, TEXT:, TXT:, tekst:, text:, txt: (wielkość liter dowolna)"},
      {"prefix = !napis\nprefix_case = any", "; prefiksy: !napis (wielkość liter dowolna)"},
      {"prefix_case = exact", ""},
  };
  for (const auto& [file, tail] : prefixes) {
    const std::string summary = parse(file).summary();
    // The tail is joined to the queue part, so an empty tail proves that nothing follows it.
    EXPECT_TRUE(text::ends_with(summary, "kolejka: do 10 tekstów" + std::string(tail))) << summary;
  }
  const std::string owner_only = "Zasady: piszą: właściciel;";
  // Compares the beginning up to the semicolon, which shows that no other role is listed after the
  // owner.
  EXPECT_EQ(parse("allow = owner").summary().substr(0, owner_only.size()), owner_only);
}

// Gives a test its own temporary directory and the path of a rules file there, which does not
// exist until write() is called.
class RulesFileTest : public ::testing::Test {
 protected:
  void write(const std::string& content) { dir_.write_file("rules.txt", content); }

  // Must stay declared before `path_`: members are initialised in this order, and `path_` is made
  // from it.
  testing_fakes::TempDir dir_{"rules_test"};
  std::string path_ = dir_.file("rules.txt");
};

// One file object goes through the whole life of a file, and the steps depend on their order,
// since changed() compares with the last load(). Successive contents differ in length (12, 22, 19
// and 1048577 bytes), so a change is seen even when two writes get the same modification time.
TEST_F(RulesFileTest, AppearsChangesBreaksAndDisappears) {
  RulesFile file(path_);
  EXPECT_EQ(file.load(), std::nullopt);
  // Missing before and missing now is no change.
  EXPECT_FALSE(file.changed());

  write("\xEF\xBB\xBFhold = 5\n");  // Notepad's byte-order mark
  EXPECT_TRUE(file.changed());
  std::optional<RuleSettings> rules = file.load();
  ASSERT_TRUE(rules);
  // If the mark were left in, the name would not equal "hold" and loading would fail as an unknown
  // setting.
  EXPECT_EQ(rules->hold, seconds(5));
  EXPECT_FALSE(file.changed());

  write("hold = 5\nqueue = zero\n");
  // The new content is bad, but changed() looks at size and time alone; the error comes from
  // load().
  EXPECT_TRUE(file.changed());
  try {
    file.load();
    ADD_FAILURE() << "a bad file was taken";
  } catch (const RulesError& e) {
    // The message carries the path as it was given to the constructor, followed by the line of the
    // second setting.
    EXPECT_NE(std::string(e.what()).find(path_ + ", wiersz 2: "), std::string::npos) << e.what();
  }
  EXPECT_FALSE(file.changed());  // reported once, not on every check

  write("hold = 5\nqueue = \xFF\n");
  EXPECT_TRUE(file.changed());
  // RulesError derives from this type, so either kind of error satisfies the check.
  EXPECT_THROW(file.load(), std::runtime_error);

  // One byte over 1 MB. As a single long comment it would parse without error, so the size alone
  // can make the load fail.
  write(std::string((1 << 20) + 1, '#'));  // comments only, but past the bound
  EXPECT_TRUE(file.changed());
  try {
    file.load();
    ADD_FAILURE() << "an oversized file was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Nie można odczytać pliku " + path_ + ": plik jest większy niż 1 MB");
  }
  // A load that failed on size has still recorded the file as seen.
  EXPECT_FALSE(file.changed());

  std::filesystem::remove(path_);
  EXPECT_TRUE(file.changed());
  // A file that goes away is no error: the result is the same as before it first appeared.
  EXPECT_EQ(file.load(), std::nullopt);
}

}  // namespace
