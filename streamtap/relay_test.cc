/*
 * Pins down how a chat message becomes a command and what the relay then does with it, line by
 * line and second by second. Two tables feed messages straight to command_payload; three others
 * run the whole relay in a World, where a fake YouTube and a simulated clock stand in for the
 * network and real waits. In those, a case's script only schedules events, run_relay or
 * follow_channel then plays them out as simulated time passes, and the recorded transcript is
 * compared as a whole. A new or missing line, a changed wording or a shifted time therefore fails
 * the case.
 */
#include "streamtap/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/display_address.h"
#include "streamtap/video_link.h"
#include "testing/fake_youtube.h"
#include "testing/sim_env.h"
#include "testing/temp_dir.h"

namespace {

// Calls the overload without a prefix list, so what is tested is the six standard spellings and
// the rule that the payload starts after the first colon.
TEST(CommandPayloadTest, Table) {
  // The expected value has two kinds of nothing, which must stay apart: an empty string is a
  // command that blanks the sign, while nullopt is an ordinary message that the relay passes over.
  // "TXT:" gives the first and "TXT" the second.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"TEKST:hello", "hello"},
      {"TEXT:hello", "hello"},
      {"TXT:hello", "hello"},
      {"tekst:hello", "hello"},
      {"text:hello", "hello"},
      {"txt:hello", "hello"},
      {"TXT:", ""},  // prefix alone: empty payload is sent
      {"TXT:  \u3000", ""},
      {"TXT:   a  b \u00A0", "a  b"},   // outer white space dropped
      {"TXT: 12:30 a:b", "12:30 a:b"},  // only the first colon splits
      {"TEKST:: x", ": x"},
      {"TXT:zażółć 🧐", "zażółć 🧐"},
      {"Txt:hello", std::nullopt},  // other spellings are ordinary
      {"Tekst:hello", std::nullopt},
      {"tXt:hello", std::nullopt},
      {" TXT:hello", std::nullopt},  // prefix not at the very start
      {"hello TXT:x", std::nullopt},
      {"TXT hello", std::nullopt},
      {"TXT", std::nullopt},
      {"", std::nullopt},
      {"TEKS:x", std::nullopt},
  };
  // EXPECT lets the loop go on after a failing row, and the message printed with it tells which
  // row failed.
  for (const auto& [message, payload] : cases) {
    EXPECT_EQ(command_payload(message), payload) << message;
  }
}

// The operator's own prefixes from rules.txt, as written or in any case.
TEST(CommandPayloadTest, OperatorsPrefixes) {
  // One row: the prefixes as the rules would name them, whether case counts, the message and the
  // payload wanted.
  struct Case {
    std::vector<std::string> prefixes;  // empty: the standard six
    bool any_case;
    std::string message;
    std::optional<std::string> payload;
  };
  // Shared by the rows that use a single prefix without a colon, where the end of the prefix has
  // to be found by a word boundary.
  const std::vector<std::string> napis = {"!napis"};
  // Prefixes are tried in turn and a failed word boundary does not end the search. With "!n" and
  // "!napis", the message "!napis hej" begins with "!n", but an "a" follows, so the second prefix
  // matches and gives "hej". The prefix "!" ends in no letter and needs no boundary, so "!!hej"
  // gives "!hej".
  const Case cases[] = {
      // A prefix without a colon: the payload is what follows it, trimmed;
      // one ending in a letter must stand as a word of its own.
      {napis, false, "!napis hej", "hej"},
      {napis, false, "!napis　 a: b ", "a: b"},
      {napis, false, "!napis", ""},
      {napis, false, "!napisy są super", std::nullopt},
      {napis, false, "!napis:hej", std::nullopt},
      {napis, false, "!NAPIS hej", std::nullopt},
      {napis, false, " !napis hej", std::nullopt},
      {napis, false, "TXT:hej", std::nullopt},  // the six are replaced
      {{"!n", "!napis"}, false, "!napis hej", "hej"},
      {{"na ekran:", "!"}, false, "na ekran:hej", "hej"},
      {{"na ekran:", "!"}, false, "!!hej", "!hej"},
      // Any case: phones' capitals, full-width forms, decomposed letters,
      // letters that fold to two.
      {{}, true, "Txt: hej", "hej"},
      {{}, true, "tEkSt:x", "x"},
      {{}, true, "ＴＸＴ：szeroki", "szeroki"},
      {{}, true, "Txt hej", std::nullopt},
      {{}, true, "Tx", std::nullopt},
      {{}, true, "Hello", std::nullopt},
      {napis, true, "!Napis hej", "hej"},
      {napis, true, "!NAPISY hej", std::nullopt},
      {{"Zażółć:"}, true, "ZAŻÓŁĆ: x", "x"},
      {{"Straße:"}, true, "STRASSE:x", "x"},
  };
  // The prefix list is built afresh for each row, because the case flag belongs to each
  // CommandPrefix and not to the call.
  for (const Case& c : cases) {
    std::vector<CommandPrefix> prefixes;
    // An empty list stands for the six standard prefixes, here wrapped with the row's own case
    // flag. That is how the rows with {} and true show "Txt: hej" accepted, which the table above
    // expects to be refused.
    for (const std::string& p : c.prefixes.empty() ? standard_prefixes() : c.prefixes) {
      prefixes.emplace_back(p, c.any_case);
    }
    // This calls the overload that takes the list, which does not add the standard prefixes to it:
    // with only "!napis" given, "TXT:hej" must come back as nullopt.
    EXPECT_EQ(command_payload(c.message, prefixes), c.payload) << c.message;
  }
}

// The relay in simulated time against a fake chat over loopback: each case is
// rules.txt (or none), a script of what happens in the chat and to the file,
// and everything the relay did, each with its time: what went to the display
// ("-> text") and every console line ("!" on the error stream). The fake
// chat is polled once a simulated second, so a message posted at 0.5 s is
// relayed at 1 s.
using testing_fakes::FakeYouTube;
using testing_fakes::SimEnv;
using Author = FakeYouTube::Author;
using std::chrono::milliseconds;

// What a script gets to work with: references into the World that owns it, so a Scene is usable
// only while that World lives. The scheduled actions keep pointers and references to it, and they
// run long after the script itself has returned.
struct Scene {
  FakeYouTube& youtube;
  SimEnv& env;
  testing_fakes::TempDir& dir;
  std::map<std::string, std::string> ids;  // message ids by name, for removals

  // The time counts from the start of the simulated clock, not from the previous event, so the
  // lines of a script may stand in any order as far as different times go.
  void at(int ms, std::function<void()> action) {
    env.schedule(milliseconds(ms), std::move(action));
  }
  // Posts a message at the given time. A name is needed only when a later event has to refer to
  // the message, as a deletion does.
  void post(int ms, const Author& author, const std::string& text, bool paid = false,
            const std::string& name = "") {
    // The author and the texts are captured by value, since the caller's temporaries are gone when
    // the action runs. The message id exists only once the fake has posted the message, so it is
    // stored under its name here, inside the action.
    at(ms, [this, author, text, paid, name] {
      const std::string id = youtube.post(author, text, paid);
      // A script must look an id up inside a scheduled action of its own. Read while the script is
      // still scheduling, ids[name] would insert and return an empty string.
      if (!name.empty()) ids[name] = id;
    });
  }
};

// A case's world: its folder, the fake YouTube, simulated time, and the
// rules file its run reads.
struct World {
  // The fake's options are moved in, so a case can shape its YouTube before anything is served, as
  // the Studio link case does with the channel path.
  explicit World(const std::string& name, FakeYouTube::Options fake = {})
      : dir(name), youtube(std::move(fake)), env(dir.path()) {}
  // The real waits, their spread seeded so that every time is known.
  YouTubeOptions options() const {
    // The chat reader and the stream finder are both pointed at the one fake, and both get a fixed
    // jitter seed. Without the seed, times that come from retries, such as 621.411 s or 128.669 s,
    // would differ from run to run and could not be written in a transcript.
    YouTubeOptions options;
    options.chat.origin = options.finder.origin = youtube.origin();
    options.chat.retries.jitter_seed = options.finder.retries.jitter_seed = 1;
    return options;
  }
  // The rules as the program starts with them: read now, and watched.
  RulesSource rules() { return {&file, file.load()}; }

  // The order of these members matters, as they are initialised from top to bottom: env is given
  // dir's path, scene binds to youtube, env and dir, and file takes its path from env. Moving one
  // above what it uses would read an object that is not yet built.
  testing_fakes::TempDir dir;
  FakeYouTube youtube;
  SimEnv env;
  Scene scene{youtube, env, dir, {}};
  // rules() hands out a pointer to this member, so the World has to outlive the run that watches
  // the file.
  RulesFile file{env.file_path("rules.txt")};
};

// One row of the tables for a single chat. Without rules no rules.txt is written, which differs
// from an empty file: the relay then starts with no rules in force.
struct RelayCase {
  std::string name;
  std::optional<std::string> rules;
  std::function<void(Scene&)> script;
  std::vector<std::string> transcript;
  // As typed at the prompt; with several, the transcript names each send's.
  std::string displays = "led.lan";
};

// A viewer whose channel id is "UC" and 22 times `id`.
Author viewer(const std::string& name, char id, bool member = false) {
  // The letter is what tells viewers apart, as the channel id is made from it: 'j' gives "UCjjj…"
  // of 24 characters. Calling this twice with the same name and letter gives the same viewer,
  // while two viewers sharing a letter would share a channel id and be hidden together.
  Author a{name, "UC" + std::string(22, id)};
  a.member = member;
  return a;
}

// Each row's times follow from the one-second polls plus whatever delay the row is about, so a
// wrong time usually points at the hold, the 5 s retry or the check of the rules file.
TEST(RelayTest, CasesInSimulatedTime) {
  // Membership matters to the case with "allow = members, paid": anna, troll and ola are members
  // and jan is not, so jan gets through there only with a paid message.
  Author anna = viewer("@anna", 'a', true), jan = viewer("@jan", 'j'),
         troll = viewer("@trollx", 't', true), ola = viewer("@ola", 'o', true),
         mod = viewer("@modm", 'm'), owner = viewer("@kanał0", 'k');
  mod.moderator = true;
  owner.owner = true;
  // The line shown for a file that holds nothing but one blocked word. The other settings are
  // printed with their defaults, among them a queue of 10, so a changed default shows up here.
  const std::string ONE_WORD_BLOCKED =
      "Zasady: piszą: wszyscy; odstęp dla widza: brak; zakazane słowa: 1; zablokowani "
      "widzowie: 0; limit długości: brak; czas na ledomacie: brak; kolejka: do 10 tekstów";
  // The wording for a relay with a single display, where the reason itself has to name it.
  const std::string refused_reason =
      "połączenie z led.lan odrzucone (Failed to connect to the display: Connection refused)";
  // Among several displays the line names the display already.
  const std::string refused_reason_alone =
      "połączenie odrzucone (Failed to connect to the display: Connection refused)";
  const std::string timed_out_reason =
      "brak odpowiedzi od led.lan w wyznaczonym czasie (Timeout was reached)";
  const std::vector<RelayCase> cases = {
      {"without rules every command goes out at once, ordinary messages say nothing",
       std::nullopt,
       [&](Scene& s) {
         // Both messages and "Txt:b" are posted at 0.5 s and arrive with the poll at 1 s. Only "a"
         // leaves a trace, since "hello" and the unlisted spelling "Txt" are no commands. The text
         // " c " posted at 2.5 s goes out at 3 s, trimmed.
         s.post(500, jan, "TXT:a");
         s.post(500, jan, "hello");
         s.post(500, jan, "Txt:b");
         s.post(2500, anna, "TEKST:  c ");
         s.at(4500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> a", "1 s  Wysłano: a", "3 s  -> c", "3 s  Wysłano: c"}},
      {"rules decide in order, the hold paces the sign, the queue drains at the end",
       "# who may write, and what\n"
       "allow = members, paid\n"
       "block = brzyd*\n"
       "block_viewer = @trollx\n"
       "max_length = 20\n"
       "cooldown = 600\n"
       "hold = 4\n"
       "queue = 2\n",
       [&](Scene& s) {
         // All of these arrive together at 1 s. "pierwszy" finds the sign free and goes out, which
         // starts anna's cooldown and so refuses "drugi". The paid text and the moderator's fill
         // the queue of 2, so the owner is refused for lack of room although the other rules let
         // him through. The moderator's text passes despite matching "brzyd*". "dwadzieścia jeden
         // zna" has 21 characters against a limit of 20, counted as letters and not as bytes. The
         // queue then leaves at 1 + 4 = 5 s and 9 s.
         s.post(500, anna, "TXT:pierwszy");
         s.post(500, jan, "TXT:hej");
         s.post(500, jan, "TXT:za kasę", /*paid=*/true);
         s.post(500, troll, "TXT:x");
         s.post(500, ola, "TXT:BRZYDKIE słowo");
         s.post(500, ola, "TXT:dwadzieścia jeden zna");
         s.post(500, anna, "TXT:drugi");
         s.post(500, mod, "TXT: brzydki od moda");
         s.post(500, owner, "TXT:od właściciela");
         s.post(500, jan, "brzydkie zwykłe");
         s.at(1500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> pierwszy", "1 s  Wysłano: pierwszy (@anna)",
        "1 s  Pominięto: hej (@jan: tylko członkowie lub Super Chat)",
        "1 s  Pominięto: x (@trollx: zablokowany widz)",
        "1 s  Pominięto: BRZYDKIE słowo (@ola: zakazane słowo)",
        "1 s  Pominięto: dwadzieścia jeden zna (@ola: za długi)",
        "1 s  Pominięto: drugi (@anna: odczekaj 600 s)",
        "1 s  Pominięto: od właściciela (@kanał0: kolejka pełna)", "5 s  -> za kasę",
        "5 s  Wysłano: za kasę (@jan)", "9 s  -> brzydki od moda",
        "9 s  Wysłano: brzydki od moda (@modm)"}},
      {"a changed file is read within a second, once it has settled; a bad one leaves the "
       "rules in force; a removed one counts when still gone a second later",
       std::nullopt,
       [&](Scene& s) {
         // The same word is tried under each state of the file. Written at 1.2 s, the rule is in
         // force at 2.1 s, in time for the poll at 3 s. The bad file of 3.2 s is reported at 4.1 s
         // and the earlier rule still refuses at 5 s. The removal of 5.2 s counts at 7 s, and as
         // the file is looked at before the items of that answer, "zupa!" goes out in the same
         // second.
         s.post(500, jan, "TXT:zupa");
         s.at(1200, [&s] { s.dir.write_file("rules.txt", "block = zupa\n"); });
         s.post(2500, jan, "TXT:zupa");
         s.at(3200, [&s] { s.dir.write_file("rules.txt", "block = zupa\nqueue = -1\n"); });
         s.post(4500, jan, "TXT:kasza, zupa");
         s.at(5200, [&s] { std::remove(s.dir.file("rules.txt").c_str()); });
         s.post(6500, jan, "TXT:zupa!");
         s.at(7500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> zupa", "1 s  Wysłano: zupa", "2.1 s  " + ONE_WORD_BLOCKED,
        "3 s  Pominięto: zupa (@jan: zakazane słowo)",
        "4.1 s ! Błąd: rules.txt, wiersz 2: zła wartość „-1” ustawienia „queue”: oczekiwano "
        "liczby tekstów od 1 do 1000",
        "5 s  Pominięto: kasza, zupa (@jan: zakazane słowo)",
        "7 s  Zasady: brak pliku rules.txt, więc piszą wszyscy, bez ograniczeń", "7 s  -> zupa!",
        "7 s  Wysłano: zupa!"}},
      {"a file caught half-saved is not applied; the rules read whole stay",
       "block = zupa\n",
       [&](Scene& s) {
         // The empty file stands for a save caught halfway. Applied as it is, it would print a
         // "Zasady: " line with no blocked words. Because the content changes again at 2.05 s, the
         // wait for it to settle starts anew and the report comes at 2.2 s, not 2.1 s.
         s.at(1900, [&s] { s.dir.write_file("rules.txt", ""); });
         s.at(2050, [&s] { s.dir.write_file("rules.txt", "block = zupa\nhold = dużo\n"); });
         s.post(3500, jan, "TXT:zupa");
         s.at(4500, [&s] { s.youtube.end_chat(); });
       },
       {"2.2 s ! Błąd: rules.txt, wiersz 2: zła wartość „dużo” ustawienia „hold”: oczekiwano "
        "liczby sekund od 0 do 3600",
        "4 s  Pominięto: zupa (@jan: zakazane słowo)"}},
      {"an editor that deletes the file and writes it anew leaves the rules on",
       "block = zupa\n",
       [&](Scene& s) {
         // The file is gone from 1.8 s to 2.5 s, less than the second a removal must last. The
         // text read at 2 s is therefore still refused, no line about a missing file appears, and
         // the new file is read at 3.1 s.
         s.at(1800, [&s] { std::remove(s.dir.file("rules.txt").c_str()); });
         s.post(1900, jan, "TXT:zupa");
         s.at(2500, [&s] { s.dir.write_file("rules.txt", "block = zupa\n"); });
         s.at(3500, [&s] { s.youtube.end_chat(); });
       },
       {"2 s  Pominięto: zupa (@jan: zakazane słowo)", "3.1 s  " + ONE_WORD_BLOCKED}},
      {"rules.txt removed: what waits keeps its pace, new texts go out at once",
       "hold = 4\n",
       [&](Scene& s) {
         // With a hold of 4 s, "a" leaves at 1 s and "b" and "c" are due at 5 s and 9 s, which the
         // removal of the file does not change. "d" is read at 4 s while others still wait, so it
         // keeps its place behind them and goes at 13 s. "e" finds nothing waiting and goes at 15
         // s, only 2 s after "d". From "b" on the author is no longer named, as no rules are in
         // force.
         for (const char* t : {"TXT:a", "TXT:b", "TXT:c"}) s.post(500, jan, t);
         s.at(1200, [&s] { std::remove(s.dir.file("rules.txt").c_str()); });
         s.post(3500, anna, "TXT:d");
         s.post(14500, anna, "TXT:e");
         s.at(15500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> a", "1 s  Wysłano: a (@jan)",
        "3 s  Zasady: brak pliku rules.txt, więc piszą wszyscy, bez ograniczeń", "5 s  -> b",
        "5 s  Wysłano: b", "9 s  -> c", "9 s  Wysłano: c", "13 s  -> d", "13 s  Wysłano: d",
        "15 s  -> e", "15 s  Wysłano: e"}},
      {"a change saved while a poll answer is on its way applies to its items",
       std::nullopt,
       [&](Scene& s) {
         // Shows the rule before the change: this text is read at 2 s and goes out, so the later
         // refusal can only come from the file.
         s.post(1500, jan, "TXT:przed");
         s.at(2500, [&s] {
           // Built again because the lambda captures only s; the same letter gives the same
           // channel id as jan above.
           s.youtube.post(viewer("@jan", 'j'), "TXT:potem");
           // The next answer takes 6 s to come; the file is saved meanwhile.
           auto once = std::make_shared<bool>(true);
           // The callback is called for later answers too, so the flag limits the delay to the
           // first one. It lies behind a shared_ptr because the callable may be copied, and the
           // copies have to see one and the same flag.
           s.youtube.on_poll_answer([&s, once](size_t, size_t) {
             if (!*once) return;
             *once = false;
             // The file is saved while the answer is under way, and 6 s then pass, so the answer
             // of 3 s arrives at 9 s. The relay must look at the file before it handles the items:
             // the rule is in force at 9.1 s and "potem" is refused. With the order reversed the
             // text would reach the sign.
             s.dir.write_file("rules.txt", "block = potem\n");
             s.env.pass(std::chrono::seconds(6));
           });
         });
         s.at(10500, [&s] { s.youtube.end_chat(); });
       },
       {"2 s  -> przed", "2 s  Wysłano: przed", "9.1 s  " + ONE_WORD_BLOCKED,
        "9.1 s  Pominięto: potem (@jan: zakazane słowo)"}},
      {"the file is checked every second while the reader backs off",
       std::nullopt,
       [&](Scene& s) {
         // From here the polls fail and the reader waits longer and longer between them. The rule
         // saved at 5.2 s is still in force at 6.1 s, so the wait for a retry must be broken up by
         // the checks of the file.
         s.at(1500, [&s] { s.youtube.answer_other_polls(testing_fakes::youtube_error(500)); });
         s.at(5200, [&s] { s.dir.write_file("rules.txt", "block = zupa\n"); });
         s.at(12000, [&s] {
           s.youtube.answer_other_polls(FakeYouTube::Fault::kNone);
           s.youtube.end_chat();
         });
       },
       {"6.1 s  " + ONE_WORD_BLOCKED}},
      {"the chat's removals reach the queue and the sign; a removal in the same answer as "
       "its text, or of a text refused anyway, an unknown one or one shown long ago, says "
       "nothing more",
       "hold = 600\nblock = zakazane\n",
       [&](Scene& s) {
         // The hold of 600 s makes sure that nothing moves on by itself: a text that leaves the
         // sign within this run has been removed.
         s.post(500, anna, "TXT:obelga", false, "obelga");
         s.post(1500, jan, "TXT:następny", false, "następny");
         s.post(1500, ola, "TXT:trzeci");
         // Both removals arrive at 2 s, in the same answer as the two new texts. "obelga" is taken
         // off the sign, "trzeci" is dropped because its author is hidden, and "następny" takes
         // the free sign at once.
         s.at(1600, [&s] { s.youtube.delete_message(s.ids["obelga"]); });
         s.at(1600, [&s, ola] { s.youtube.hide_author(ola.channel_id); });
         // Nothing waits behind this text, so a blank one is sent at 3 s. The blank starts no
         // hold, which is why "piąty" goes out at 4 s and not 600 s later.
         s.at(2500, [&s] { s.youtube.delete_message(s.ids["następny"]); });
         s.post(3500, jan, "TXT:piąty");
         s.post(4500, jan, "TXT:szósty", false, "szósty");
         // The post for the same moment is scheduled first, and has to be: this action looks up
         // the id that the post stores. Text and removal then arrive in one answer, and "szósty"
         // is skipped without having been queued for the sign.
         s.at(4500, [&s] { s.youtube.delete_message(s.ids["szósty"], /*mark=*/true); });
         // The text is refused by the rules at 6 s, and the three deletions below it must add no
         // line of their own: one for a text already refused, one for an unknown id, one for a
         // text that left the sign long ago.
         s.post(5500, jan, "TXT:zakazane", false, "zakazane");
         s.at(5500, [&s] {
           s.youtube.delete_message(s.ids["zakazane"]);
           s.youtube.delete_message("never-seen");
           s.youtube.delete_message(s.ids["obelga"]);
         });
         s.post(6500, anna, "TXT:siódmy", false, "siódmy");
         s.at(6500, [&s] { s.youtube.delete_message(s.ids["siódmy"]); });
         s.at(7500, [&s] { s.youtube.end_chat(); });
       },
       // The hold of 600 s would keep a removed text far longer: it makes way
       // at once, and with nothing waiting the sign is emptied.
       {"1 s  -> obelga", "1 s  Wysłano: obelga (@anna)",
        "2 s  Zdjęto z ledomatu: obelga (@anna: usunięte przez moderatora)", "2 s  -> następny",
        "2 s  Wysłano: następny (@jan)",
        "2 s  Pominięto: trzeci (@ola: widz ukryty przez moderatora)",
        "3 s  Zdjęto z ledomatu: następny (@jan: usunięte przez moderatora)", "3 s  -> ",
        "3 s  Wysłano: ", "4 s  -> piąty", "4 s  Wysłano: piąty (@jan)",
        "5 s  Pominięto: szósty (@jan: usunięte przez moderatora)",
        "6 s  Pominięto: zakazane (@jan: zakazane słowo)",
        "7 s  Pominięto: siódmy (@anna: usunięte przez moderatora)"}},
      {"without rules.txt a text waiting for the sign is dropped when its message is deleted",
       std::nullopt,
       [&](Scene& s) {
         // One refusal is enough: "spam" then waits for its retry, and the deletion read at 3 s
         // has to reach a text that is neither on the sign nor in a queue.
         s.env.script_sends({SimEnv::refused()});
         s.post(500, jan, "TXT:spam", false, "spam");
         s.at(2500, [&s] { s.youtube.delete_message(s.ids["spam"]); });
         s.at(7500, [&s] { s.youtube.end_chat(); });
       },
       // It was due again at 6 s.
       {"1 s  -> spam", "1 s  Błąd wysyłki: „spam”: " + refused_reason,
        "3 s  Pominięto: spam (@jan: usunięte przez moderatora)"}},
      {"without rules.txt the text on the sign is taken off, its message deleted or its "
       "author hidden; older and unknown messages change nothing",
       std::nullopt,
       [&](Scene& s) {
         // Without rules there is no queue to search, so the relay has to remember which message
         // the text on the sign came from. "stare" is replaced by "znowu spam" in the same second,
         // so deleting it at 4.5 s changes nothing, while hiding jan takes his text off at 4 s.
         s.post(500, jan, "TXT:spam", false, "spam");
         s.at(1500, [&s] { s.youtube.delete_message(s.ids["spam"]); });
         s.post(2500, anna, "TXT:stare", false, "stare");
         s.post(2500, jan, "TXT:znowu spam");
         s.at(3500, [&s, jan] { s.youtube.hide_author(jan.channel_id); });
         s.at(4500, [&s] {
           s.youtube.delete_message(s.ids["stare"]);
           s.youtube.delete_message("never-seen");
         });
         s.at(5500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> spam", "1 s  Wysłano: spam",
        "2 s  Zdjęto z ledomatu: spam (@jan: usunięte przez moderatora)", "2 s  -> ",
        "2 s  Wysłano: ", "3 s  -> stare", "3 s  Wysłano: stare", "3 s  -> znowu spam",
        "3 s  Wysłano: znowu spam",
        "4 s  Zdjęto z ledomatu: znowu spam (@jan: widz ukryty przez moderatora)", "4 s  -> ",
        "4 s  Wysłano: "}},
      {"the operator's prefixes replace the six, in any case; without rules.txt the six "
       "stand again",
       "prefix = !napis\nprefix = na ekran:\nprefix_case = any\n",
       [&](Scene& s) {
         // At 1 s only the two named prefixes count, in any case, so "TXT:stary" is passed over in
         // silence, and so is "!napisy super", where the prefix is part of a longer word. A bare
         // "!napis" sends a blank text. After the removal counts at 3 s it is the other way round,
         // and the same "TXT:stary" goes out.
         s.post(500, jan, "!Napis hej");
         s.post(500, jan, "NA EKRAN:  duże ");
         s.post(500, jan, "!napisy super");
         s.post(500, jan, "TXT:stary");
         s.post(500, jan, "!napis");
         s.at(1200, [&s] { std::remove(s.dir.file("rules.txt").c_str()); });
         s.post(3500, jan, "!napis hej");
         s.post(3500, jan, "TXT:stary");
         s.at(4500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> hej", "1 s  Wysłano: hej (@jan)", "1 s  -> duże", "1 s  Wysłano: duże (@jan)",
        "1 s  -> ", "1 s  Wysłano: „” (@jan)",
        "3 s  Zasady: brak pliku rules.txt, więc piszą wszyscy, bez ograniczeń", "4 s  -> stary",
        "4 s  Wysłano: stary"}},
      {"a failed send is told with its text; a newer text replaces it; a reset is silent",
       std::nullopt,
       [&](Scene& s) {
         // The scripted results are used up in order, one for each send: the first text is refused
         // and told, the second is reset and leaves neither a "Wysłano" nor a "Błąd" line, and the
         // third goes through since the script is empty by then.
         s.env.script_sends({SimEnv::refused(), SimEnv::reset()});
         s.post(500, jan, "TXT:nie dotarł");
         s.post(500, jan, "TXT:zerwany");
         s.post(500, jan, "TXT:dotarł");
         s.at(1500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> nie dotarł",
        "1 s  Błąd wysyłki: „nie dotarł”: połączenie z led.lan odrzucone (Failed to connect to "
        "the display: Connection refused)",
        "1 s  -> zerwany", "1 s  -> dotarł", "1 s  Wysłano: dotarł"}},
      {"the current text is tried every 5 s until the sign is back, each failure told once",
       std::nullopt,
       [&](Scene& s) {
         // The four results meet the sends at 1, 6, 8 and 13 s, and the one at 18 s succeeds. The
         // repeat at 6 s fails for the same reason and stays silent, while the time-out at 13 s is
         // a new reason and is told. The try of "b" at 8 s also restarts the 5 s wait: the next is
         // at 13 s, not at 11 s, when "a" would have been due.
         s.env.script_sends(
             {SimEnv::refused(), SimEnv::refused(), SimEnv::refused(), SimEnv::timed_out()});
         s.post(500, jan, "TXT:a");
         s.post(7500, jan, "TXT:b");
         s.post(19500, jan, "TXT:c");
         s.at(20500, [&s] { s.youtube.end_chat(); });
       },
       // The chat is read on between the tries: "b" at 8 s replaces "a".
       {"1 s  -> a", "1 s  Błąd wysyłki: „a”: " + refused_reason, "6 s  -> a", "8 s  -> b",
        "8 s  Błąd wysyłki: „b”: " + refused_reason, "13 s  -> b",
        "13 s  Błąd wysyłki: „b”: " + timed_out_reason, "18 s  -> b", "18 s  Wysłano: b",
        "20 s  -> c", "20 s  Wysłano: c"}},
      {"with a hold the queue waits for the sign, and its pace starts when the sign is back",
       "hold = 4\n",
       [&](Scene& s) {
         // The hold counts from the moment a display takes the text, not from the first try: taken
         // at 11 s, "pierwszy" keeps the sign until 15 s. "trzeci" is deleted while it waits in
         // the queue and never gets a send.
         s.env.script_sends({SimEnv::refused(), SimEnv::refused()});
         s.post(500, jan, "TXT:pierwszy");
         s.post(500, jan, "TXT:drugi");
         s.post(500, jan, "TXT:trzeci", false, "trzeci");
         s.at(3500, [&s] { s.youtube.delete_message(s.ids["trzeci"]); });
         s.at(20500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> pierwszy", "1 s  Błąd wysyłki: „pierwszy”: " + refused_reason,
        "4 s  Pominięto: trzeci (@jan: usunięte przez moderatora)", "6 s  -> pierwszy",
        "11 s  -> pierwszy", "11 s  Wysłano: pierwszy (@jan)", "15 s  -> drugi",
        "15 s  Wysłano: drugi (@jan)"}},
      {"a text waiting for the sign is dropped when a moderator deletes it",
       "hold = 4\n",
       [&](Scene& s) {
         // Dropping the text that blocks the queue lets the next one try at once, at 4 s, without
         // waiting for the retry due at 6 s. "drugi" is refused in its turn, is taken at 9 s, and
         // only then does the hold of 4 s run until 13 s.
         s.env.script_sends({SimEnv::refused(), SimEnv::refused()});
         s.post(500, jan, "TXT:pierwszy", false, "pierwszy");
         s.post(500, jan, "TXT:drugi");
         s.post(500, jan, "TXT:trzeci");
         s.at(3500, [&s] { s.youtube.delete_message(s.ids["pierwszy"]); });
         s.at(20500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> pierwszy", "1 s  Błąd wysyłki: „pierwszy”: " + refused_reason,
        "4 s  Pominięto: pierwszy (@jan: usunięte przez moderatora)", "4 s  -> drugi",
        "4 s  Błąd wysyłki: „drugi”: " + refused_reason, "9 s  -> drugi",
        "9 s  Wysłano: drugi (@jan)", "13 s  -> trzeci", "13 s  Wysłano: trzeci (@jan)"}},
      {"at the chat's end what waits is tried once, with no retry",
       "hold = 2\n",
       [&](Scene& s) {
         // An empty SendResult is a success, so "raz" is taken and holds the sign until 3 s. The
         // chat is over by then, so the refused "dwa" gets no second try, and as no display took
         // it there is no hold to wait for: "trzy" is tried in the same second.
         s.env.script_sends({SendResult{}, SimEnv::refused(), SimEnv::refused()});
         s.post(500, jan, "TXT:raz");
         s.post(500, jan, "TXT:dwa");
         s.post(500, jan, "TXT:trzy");
         s.at(1500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> raz", "1 s  Wysłano: raz (@jan)", "3 s  -> dwa",
        "3 s  Błąd wysyłki: „dwa”: " + refused_reason, "3 s  -> trzy",
        "3 s  Błąd wysyłki: „trzy”: " + refused_reason}},
      {"the sign says it is busy: tried again in 5 s; a text too long for it never is",
       std::nullopt,
       [&](Scene& s) {
         // Refusals that may pass are told apart from the one that cannot. After 503 and 429 the
         // same text is tried again 5 s later, at 6 s and 11 s. After 414 at 12 s no try follows
         // at 17 s, although the chat goes on until 20.5 s.
         s.env.script_sends(
             {SimEnv::declined(503), SimEnv::declined(429), SendResult{}, SimEnv::declined(414)});
         s.post(500, jan, "TXT:zajęty");
         s.post(11500, jan, "TXT:za długi");
         s.at(20500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> zajęty", "1 s  Błąd wysyłki: „zajęty”: ledomat led.lan jest zajęty (HTTP 503)",
        "6 s  -> zajęty",
        "6 s  Błąd wysyłki: „zajęty”: ledomat led.lan dostaje za dużo żądań (HTTP 429)",
        "11 s  -> zajęty", "11 s  Wysłano: zajęty", "12 s  -> za długi",
        "12 s  Błąd wysyłki: „za długi”: tekst jest za długi dla ledomatu led.lan (HTTP 414)"}},
      {"a blank command under rules names its author",
       "hold = 0\n",
       [&](Scene& s) {
         // A blank text would leave the line with nothing before the author, so it is shown as „”
         // when rules are in force.
         s.post(500, jan, "TXT:");
         s.post(1500, jan, "TXT:x");
         s.at(2500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> ", "1 s  Wysłano: „” (@jan)", "2 s  -> x", "2 s  Wysłano: x (@jan)"}},
      {"a sign that went away between two texts is given the current one when it is back",
       std::nullopt,
       [&](Scene& s) {
         // Puts the checks into the transcript as "?>" lines, which are otherwise left out. The
         // four answers fall at 6, 11, 16 and 21 s, and the change from absent to present at 21 s
         // makes the relay send "a" again with nobody posting.
         s.env.show_checks();
         s.env.script_checks("led.lan", {true, false, false, true});
         s.post(500, jan, "TXT:a");
         s.post(22500, jan, "TXT:b");
         s.at(23500, [&s] { s.youtube.end_chat(); });
       },
       // Checked when idle for 5 s; nothing is sent while it stays there.
       {"1 s  -> a", "1 s  Wysłano: a", "6 s  ?> led.lan: jest", "11 s  ?> led.lan: brak",
        "16 s  ?> led.lan: brak", "21 s  ?> led.lan: jest", "21 s  -> a", "21 s  Wysłano: a",
        "23 s  -> b", "23 s  Wysłano: b"}},
      // Several displays, each sent to on its own: the scripted durations are
      // how long each takes to answer.
      {"a slow twin and three quick texts: the quick one takes each as it comes, the slow one "
       "only the newest",
       std::nullopt,
       [&](Scene& s) {
         // The three texts come in one answer, and by the time the first sends are done "c" has
         // replaced "b", so "b" goes to neither display. led.b takes 1 s for each failure: "a"
         // until 2 s, then "c" until 3 s, both told because the text differs.
         s.env.set_send_duration("led.b", milliseconds(1000));
         s.env.script_display("led.b", {SimEnv::timed_out(), SimEnv::timed_out()});
         s.post(500, jan, "TXT:a");
         s.post(500, jan, "TXT:b");
         s.post(500, jan, "TXT:c");
         s.at(3500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> led.a: a", "1 s  -> led.b: a", "1 s  Wysłano: a", "1 s  -> led.a: c",
        "1 s  Wysłano: c",
        "2 s  Błąd wysyłki do led.b („a”): brak odpowiedzi w wyznaczonym czasie (Timeout was "
        "reached)",
        "2 s  -> led.b: c",
        "3 s  Błąd wysyłki do led.b („c”): brak odpowiedzi w wyznaczonym czasie (Timeout was "
        "reached)"},
       "led.a, led.b"},
      {"one absent, one slow, one coming back: the others and the chat go on",
       std::nullopt,
       [&](Scene& s) {
         // led.c needs 0.8 s and succeeds without a line, since the first display to take a text,
         // here led.a, has already told it. led.b is refused at 1, 3 and 8 s and takes "b" at 13
         // s, which is told because it had been failing.
         s.env.set_send_duration("led.c", milliseconds(800));
         s.env.script_display(
             "led.b", {SimEnv::refused(), SimEnv::refused(), SimEnv::refused(), SendResult{}});
         s.env.script_display("led.d", std::vector<SendResult>(6, SimEnv::refused()));
         s.post(500, jan, "TXT:a");
         s.post(2500, jan, "TXT:b");
         s.at(12500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> led.a: a", "1 s  -> led.b: a", "1 s  -> led.c: a", "1 s  -> led.d: a",
        "1 s  Wysłano: a", "1 s  Błąd wysyłki do led.b („a”): " + refused_reason_alone,
        "1 s  Błąd wysyłki do led.d („a”): " + refused_reason_alone,
        // The chat was read on meanwhile: "b" replaces what the two owe.
        "3 s  -> led.a: b", "3 s  -> led.b: b", "3 s  -> led.c: b", "3 s  -> led.d: b",
        "3 s  Wysłano: b", "3 s  Błąd wysyłki do led.b („b”): " + refused_reason_alone,
        "3 s  Błąd wysyłki do led.d („b”): " + refused_reason_alone, "8 s  -> led.b: b",
        "8 s  -> led.d: b", "13 s  -> led.b: b", "13 s  -> led.d: b",
        "13 s  Wysłano do led.b (znów odpowiada): b"},
       "led.a, led.b, led.c, led.d"},
      {"a twin busy with an old text gets only the newest once it answers, and says it is back",
       std::nullopt,
       [&](Scene& s) {
         // A send under way is not broken off for a newer text: led.b is busy with "a" from 1 s to
         // 3.5 s, and what it owes shrinks meanwhile from "b" to just "c".
         s.env.set_send_duration("led.b", milliseconds(2500));
         s.env.script_display("led.b", {SimEnv::timed_out()});
         s.post(500, jan, "TXT:a");
         s.post(1500, jan, "TXT:b");
         s.post(2500, jan, "TXT:c");
         s.at(8500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> led.a: a", "1 s  -> led.b: a", "1 s  Wysłano: a", "2 s  -> led.a: b",
        "2 s  Wysłano: b", "3 s  -> led.a: c", "3 s  Wysłano: c",
        "3.5 s  Błąd wysyłki do led.b („a”): brak odpowiedzi w wyznaczonym czasie (Timeout was "
        "reached)",
        "3.5 s  -> led.b: c"},
       // led.b takes "c" at 6 s, silently: its failure was of "a".
       "led.a, led.b"},
      {"two signs, one goes away and comes back: only it is given the current text",
       std::nullopt,
       [&](Scene& s) {
         // led.a has no script and answers each check as present. What is to be resent is decided
         // for each display by itself, so at 11 s "a" goes to led.b alone.
         s.env.show_checks();
         s.env.script_checks("led.b", {false, true});
         s.post(500, jan, "TXT:a");
         s.at(12500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> led.a: a", "1 s  -> led.b: a", "1 s  Wysłano: a", "6 s  ?> led.a: jest",
        "6 s  ?> led.b: brak", "11 s  ?> led.a: jest", "11 s  ?> led.b: jest", "11 s  -> led.b: a",
        "11 s  Wysłano do led.b (znów odpowiada): a"},
       "led.a, led.b"},
      {"several with a hold: the queue waits until any display takes the text, then its pace "
       "starts; a display behind catches up until the next text replaces its debt",
       "hold = 7\n",
       [&](Scene& s) {
         // Neither display takes the text at 1 s, so the queue stands still. led.a takes it at 6
         // s, which starts the hold of 7 s for both, and "drugi" goes out at 13 s. led.b is
         // refused at 1, 6, 11 and 13 s, which uses up its four results; its debt of "pierwszy" is
         // gone once "drugi" comes.
         s.env.script_display("led.a", {SimEnv::refused()});
         s.env.script_display("led.b", std::vector<SendResult>(4, SimEnv::refused()));
         s.post(500, jan, "TXT:pierwszy");
         s.post(500, jan, "TXT:drugi");
         s.at(14500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> led.a: pierwszy", "1 s  -> led.b: pierwszy",
        "1 s  Błąd wysyłki do led.a („pierwszy”): " + refused_reason_alone,
        "1 s  Błąd wysyłki do led.b („pierwszy”): " + refused_reason_alone,
        "6 s  -> led.a: pierwszy", "6 s  -> led.b: pierwszy", "6 s  Wysłano: pierwszy (@jan)",
        "6 s  Wysłano do led.a (znów odpowiada): pierwszy", "11 s  -> led.b: pierwszy",
        "13 s  -> led.a: drugi", "13 s  -> led.b: drugi", "13 s  Wysłano: drugi (@jan)",
        "13 s  Błąd wysyłki do led.b („drugi”): " + refused_reason_alone},
       // The chat ended at 15 s: led.b, back by 18 s, is not tried again.
       "led.a, led.b"},
  };
  // Each case gets a World of its own, so no file, clock or message carries over to the next one.
  // The trace names the case in a failure.
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w("relay-test");
    // Has to come before w.rules() below, which reads the file as the program would at its start.
    // Written later, the file would count as a change and add a "Zasady: " line.
    if (c.rules) w.dir.write_file("rules.txt", *c.rules);
    // With several addresses the sends are recorded as "-> led.a: text", and with one as "->
    // text".
    if (c.displays.find(',') != std::string::npos) w.env.name_displays();
    // Only schedules: none of the events happens until run_relay lets the simulated time pass.
    c.script(w.scene);
    run_relay(w.env, FakeYouTube::Options().video_id, display_addresses(c.displays), w.options(),
              w.rules());
    // Lines name the rules file as the operator knows it.
    std::vector<std::string> transcript = w.env.transcript();
    // Error lines give the full path of the rules file, which differs with the temporary folder.
    // The folder and the slash after it are cut, and "rules.txt, wiersz 2" remains.
    for (std::string& line : transcript) {
      const size_t at = line.find(w.dir.path() + "/");
      if (at != std::string::npos) line.erase(at, w.dir.path().size() + 1);
    }
    // Every chat here ends, told once; where is shown by the streams' table.
    const auto ended = std::find_if(transcript.begin(), transcript.end(), [](const std::string& l) {
      // Searched for within the line, because the time before it differs from case to case.
      return l.find("  Czat transmisji abcDEF_-123 się zakończył.") != std::string::npos;
    });
    // The erase below needs a real element, so a missing line must stop the test here. One line is
    // erased and no more: a second one telling the end would stay in the transcript and fail the
    // comparison.
    ASSERT_NE(ended, transcript.end());
    transcript.erase(ended);
    EXPECT_EQ(transcript, c.transcript);
  }
}

// The operator's commands typed at the console, in the same world: "12 s  <
// line" is what was typed, and when.
TEST(RelayTest, OperatorCommandsInSimulatedTime) {
  // Neither viewer needs to be a member, as the rules in these cases set only a hold.
  const Author jan = viewer("@jan", 'j'), anna = viewer("@anna", 'a');
  // The line that /stan shows for a file with "hold = 60" and nothing else.
  const std::string RULES =
      "Zasady: piszą: wszyscy; odstęp dla widza: brak; zakazane słowa: 0; zablokowani widzowie: "
      "0; limit długości: brak; czas na ledomacie: 60 s; kolejka: do 10 tekstów";
  const std::string REFUSED =
      "połączenie z led.lan odrzucone (Failed to connect to the display: Connection refused)";
  // Operator lines are scheduled on the same clock as the chat, but they are not tied to its
  // polls: a line typed at 3 s acts at 3 s.
  const auto type = [](Scene& s, int ms, const std::string& line) {
    s.env.type(milliseconds(ms), line);
  };
  const std::vector<RelayCase> cases = {
      {"an operator's text jumps a queue with a hold, and holds the sign itself",
       "hold = 10\n",
       [&](Scene& s) {
         // "b" would be due at 11 s, after the hold of "a". The operator's text cuts in at 3 s,
         // trimmed, and starts a hold of its own, so "b" moves to 13 s and "c" to 23 s. The blanks
         // around the typed line are kept in its "<" line.
         for (const char* t : {"TXT:a", "TXT:b", "TXT:c"}) s.post(500, jan, t);
         type(s, 3000, "  Dzięki za suby! ");
         s.at(3500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> a", "1 s  Wysłano: a (@jan)",
        "3 s  < "
        "  Dzięki za suby! ",
        "3 s  -> Dzięki za suby!", "3 s  Wysłano: Dzięki za suby! (operator)", "13 s  -> b",
        "13 s  Wysłano: b (@jan)", "23 s  -> c", "23 s  Wysłano: c (@jan)"}},
      {"paused: viewers' texts are skipped with the reason, the queue waits, the operator's "
       "text still goes; resumed: the queue goes on at its pace",
       "hold = 5\n",
       [&](Scene& s) {
         // "b" was queued before the pause and is only kept back, while "c", posted during it, is
         // lost for good. By /dalej at 20 s the hold of "Przerwa", which ended at 13 s, is over,
         // so "b" goes at once. "d" is read at 22 s and waits for the 5 s of "b", until 25 s.
         s.post(500, jan, "TXT:a");
         s.post(500, anna, "TXT:b");
         type(s, 2000, "/pauza");
         s.post(3500, jan, "TXT:c");
         type(s, 5000, "/PAUZA");
         type(s, 8000, "Przerwa");
         type(s, 20000, "/dalej");
         type(s, 21000, "/resume");
         s.post(21500, anna, "TXT:d");
         s.at(22500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> a", "1 s  Wysłano: a (@jan)", "2 s  < /pauza",
        "2 s  Wstrzymano teksty widzów: nowe są pomijane, kolejka czeka. Wznowienie: /dalej",
        "4 s  Pominięto: c (@jan: wstrzymane przez operatora)", "5 s  < /PAUZA",
        "5 s  Teksty widzów są już wstrzymane. Wznowienie: /dalej", "8 s  < Przerwa",
        "8 s  -> Przerwa", "8 s  Wysłano: Przerwa (operator)", "20 s  < /dalej",
        "20 s  Wznowiono teksty widzów.", "20 s  -> b", "20 s  Wysłano: b (@anna)",
        "21 s  < /resume", "21 s  Teksty widzów nie były wstrzymane.", "25 s  -> d",
        "25 s  Wysłano: d (@anna)"}},
      {"a skip shows the next text at once, then leaves the sign blank; nothing to skip is told",
       "hold = 30\n",
       [&](Scene& s) {
         // With a hold of 30 s the next text would come at 31 s, so each change here is the work
         // of a skip. The second skip finds the queue empty and sends a blank; the third finds
         // nothing on the sign, because a blank does not count as a text to skip.
         s.post(500, jan, "TXT:a");
         s.post(500, anna, "TXT:b");
         type(s, 3000, "/pomin");
         type(s, 4000, "/pomiń");
         type(s, 5000, "/skip");
         s.at(5500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> a", "1 s  Wysłano: a (@jan)", "3 s  < /pomin",
        "3 s  Zdjęto z ledomatu: a (@jan: pominięte przez operatora)", "3 s  -> b",
        "3 s  Wysłano: b (@anna)", "4 s  < /pomiń",
        "4 s  Zdjęto z ledomatu: b (@anna: pominięte przez operatora)", "4 s  -> ",
        "4 s  Wysłano: ", "5 s  < /skip", "5 s  Na ledomacie nie ma tekstu do pominięcia."}},
      {"a clear blanks the sign at once; help; an unknown command; an empty line does nothing",
       std::nullopt,
       [&](Scene& s) {
         // The empty line appears as typed but has no effect; in particular it does not blank the
         // sign as /czysc does. An unknown word after a slash is reported and not sent as a text.
         s.post(500, jan, "TXT:spam");
         type(s, 2000, "/czysc");
         type(s, 3000, "");
         type(s, 3000, "/stop");
         type(s, 4000, "/?");
         s.at(4500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> spam", "1 s  Wysłano: spam", "2 s  < /czysc", "2 s  -> ",
        "2 s  Wysłano: „” (operator)", "3 s  < ", "3 s  < /stop",
        "3 s  Nieznane polecenie: /stop. Lista poleceń: /pomoc", "4 s  < /?",
        "4 s  Polecenia (wpisz i naciśnij Enter):",
        "4 s    TEKST   – od razu na ledomat jako tekst operatora, przed kolejką i zasadami",
        "4 s    /czysc  – wyczyść ledomat (też /wyczyść, /clear)",
        "4 s    /pauza  – wstrzymaj teksty widzów: nowe są pomijane, kolejka czeka (też /pause)",
        "4 s    /dalej  – wznów teksty widzów (też /resume)",
        "4 s    /pomin  – zdejmij tekst z ledomatu i pokaż następny z kolejki (też /pomiń, "
        "/skip)",
        "4 s    /stan   – stan czatu, ledomatu i kolejki (też /status)",
        "4 s    /pomoc  – ta lista (też /help, /?)",
        "4 s    //TEKST – tekst, który zaczyna się od „/”"}},
      {"lines typed while a send is under way act right after it",
       std::nullopt,
       [&](Scene& s) {
         // The send of "wolny" lasts from 1 s to 1.8 s. Both lines are recorded when typed and
         // obeyed at 1.8 s, in the order typed. "//stan" loses one slash and goes out as the text
         // "/stan", in spite of the pause just set.
         s.env.set_send_duration(milliseconds(800));
         s.post(500, jan, "TXT:wolny");
         type(s, 1200, "/pauza");
         type(s, 1300, "//stan");
         s.at(2500, [&s] { s.youtube.end_chat(); });
       },
       {"1 s  -> wolny", "1.2 s  < /pauza", "1.3 s  < //stan", "1.8 s  Wysłano: wolny",
        "1.8 s  Wstrzymano teksty widzów: nowe są pomijane, kolejka czeka. Wznowienie: /dalej",
        "1.8 s  -> /stan", "2.6 s  Wysłano: /stan (operator)"}},
      {"the status block: YouTube read well since the chat page at the start; with a queue, "
       "rules, a pause and a text on the sign; with the display failing and YouTube in trouble",
       "hold = 60\n",
       [&](Scene& s) {
         // Typed before the first poll, so the block must also work with nothing sent and an empty
         // queue.
         type(s, 0, "/stan");
         s.post(500, jan, "TXT:a");
         s.post(500, anna, "TXT:b");
         type(s, 2000, "/pauza");
         type(s, 13000, "/status");
         // The figures in the last block are durations up to 29 s: YouTube has failed since this
         // moment, 15 s; the display since the first refusal at 15 s, 14 s; and "a" has been on
         // the sign since 1 s, 28 s. The operator's text does not replace it there, as no display
         // has taken it. The three refusals cover the tries at 15, 20 and 25 s.
         s.at(14000, [&s] {
           s.env.script_sends({SimEnv::refused(), SimEnv::refused(), SimEnv::refused()});
           s.youtube.answer_other_polls(testing_fakes::youtube_error(500));
         });
         type(s, 15000, "Zaraz wracam");
         type(s, 29000, "/stan");
         // Mended before the trouble is told, so that no line waits on the
         // reader's jittered retries.
         s.at(31000, [&s] {
           s.youtube.answer_other_polls(FakeYouTube::Fault::kNone);
           s.youtube.end_chat();
         });
       },
       {"0 s  < /stan",
        "0 s  YouTube: czat czytany bez kłopotów od 0 s.",
        "0 s  Ledomat: nic jeszcze nie wysłano.",
        "0 s  Ledomat led.lan: przyjmuje teksty.",
        "0 s  Kolejka: pusta; teksty widzów: wysyłane.",
        "0 s  " + RULES,
        "1 s  -> a",
        "1 s  Wysłano: a (@jan)",
        "2 s  < /pauza",
        "2 s  Wstrzymano teksty widzów: nowe są pomijane, kolejka czeka. Wznowienie: /dalej",
        "13 s  < /status",
        "13 s  YouTube: czat czytany bez kłopotów od 13 s.",
        "13 s  Na ledomacie: „a” (@jan), od 12 s.",
        "13 s  Ledomat led.lan: przyjmuje teksty.",
        "13 s  Kolejka: 1 tekst; teksty widzów: wstrzymane (/dalej wznawia).",
        "13 s  " + RULES,
        "15 s  < Zaraz wracam",
        "15 s  -> Zaraz wracam",
        "15 s  Błąd wysyłki: „Zaraz wracam”: " + REFUSED,
        "20 s  -> Zaraz wracam",
        "25 s  -> Zaraz wracam",
        "29 s  < /stan",
        "29 s  YouTube: kłopoty z czytaniem czatu od 15 s (YouTube odpowiedział błędem: HTTP "
        "500 (INTERNAL)).",
        "29 s  Na ledomacie: „a” (@jan), od 28 s.",
        "29 s  Ledomat led.lan: nie przyjmuje tekstów od 14 s.",
        "29 s  Kolejka: 1 tekst; teksty widzów: wstrzymane (/dalej wznawia).",
        "29 s  " + RULES,
        "30 s  -> Zaraz wracam",
        "30 s  Wysłano: Zaraz wracam (operator)"}},
  };
  // Same course as the loop of the chat cases, but with a single display in each case and no paths
  // to cut out of the lines.
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w("relay-operator-test");
    if (c.rules) w.dir.write_file("rules.txt", *c.rules);
    c.script(w.scene);
    run_relay(w.env, FakeYouTube::Options().video_id, display_addresses(c.displays), w.options(),
              w.rules());
    std::vector<std::string> transcript = w.env.transcript();
    // Removes the line about the chat's end wherever it stands, and does not insist that there is
    // one; that is checked by the chat cases.
    transcript.erase(
        std::remove_if(transcript.begin(), transcript.end(),
                       [](const std::string& l) {
                         return l.find("  Czat transmisji abcDEF_-123 się zakończył.") !=
                                std::string::npos;
                       }),
        transcript.end());
    EXPECT_EQ(transcript, c.transcript);
  }
}

// Ends a run that would follow its channel for ever.
struct StopFollowing {};

// A run ends in one of three ways: the script throws StopFollowing, the relay throws an error
// whose text stands in error, or run_relay returns at the end of the chat. The first and the last
// both leave the error empty.
struct StreamCase {
  std::string name;
  std::string link;  // a channel's link, or a video's ID
  std::function<void(Scene&)> script;
  std::vector<std::string> transcript;
  std::string error;  // what the run throws; empty: it is stopped
  // Reads of chat pages, when checked: a chat found open is not read again.
  std::optional<size_t> chat_pages = std::nullopt;
  FakeYouTube::Options fake = {};
};

// Channels are followed without an end, so their scripts stop the run by throwing from a scheduled
// action. The exception passes through the relay up to the loop at the bottom, and the transcript
// holds what happened until then.
TEST(RelayTest, StreamsFoundAndWaitedForInSimulatedTime) {
  using Stream = FakeYouTube::Stream;
  using Page = FakeYouTube::Page;
  using LivePage = FakeYouTube::LivePage;
  const Author jan = viewer("@jan", 'j');
  const std::string ID = FakeYouTube::Options().video_id;
  const std::string ON_AIR =
      "Kanał @kanal nadaje na żywo: „Transmisja " + ID + "” (video ID: " + ID + ").";
  const std::string NOT_LIVE = "Kanał @kanal nie nadaje teraz na żywo; sprawdzam co minutę.";
  // Ends with a full stop, as the error lines do. The /stan line puts the same text in brackets,
  // so the case that uses it there cuts the last character off.
  const std::string UNREADABLE_LIVE_PAGE =
      "Nie udało się zrozumieć strony kanału YouTube (no videoDetails and no ytInitialData on "
      "the page); YouTube mógł zmienić jej budowę.";
  const std::string POLLS_FAIL = "YouTube odpowiedział błędem: HTTP 503 (UNAVAILABLE).";
  const std::string NO_RULES = "Zasady: brak rules.txt, więc piszą wszyscy, bez ograniczeń.";
  // The fake serves this channel under its id and not under a handle; the path has to agree with
  // the id in the Studio link of the case.
  FakeYouTube::Options STUDIO_CHANNEL;
  STUDIO_CHANNEL.channel_path = "/channel/UCkanalkanalkanalkanal12";
  // 2026-12-18 19:00 UTC; the simulated world shows times in UTC.
  const long long EVENING = 1797620400;
  const std::vector<StreamCase> cases = {
      {"a channel on air: its stream is named, then its chat read",
       "@kanal",
       [&](Scene& s) {
         // The chat page is read once: the finder has seen the chat open on it, and the reader
         // must go on from there. A second reading would make the page count 2.
         s.post(2500, jan, "TXT:hej");
         s.at(10000, [] { throw StopFollowing{}; });
       },
       {"0 s  " + ON_AIR, "0 s  Monitoring czatu dla video ID: " + ID, "3 s  -> hej",
        "3 s  Wysłano: hej"},
       "",
       1},
      {"a scheduled stream waits for its chat, opened in the waiting room before the start",
       "@kanal",
       [&](Scene& s) {
         // The stream is announced but its chat is shut until 150 s. The channel is looked at once
         // a minute, so the opening is noticed at 180 s, and from then on the chat is polled each
         // second: the message of 185.5 s goes out at 186 s.
         s.youtube.set_stream(Stream::kUpcoming, EVENING);
         s.youtube.set_page(Page::kNotOpen);
         s.at(150000, [&s] { s.youtube.set_page(Page::kLive); });
         s.post(185500, jan, "TXT:czekamy");
         s.at(190000, [] { throw StopFollowing{}; });
       },
       {"0 s  Kanał @kanal ma zaplanowaną transmisję „Transmisja " + ID + "” (video ID: " + ID +
            ", początek: 2026-12-18 19:00); czat otworzę, gdy tylko będzie dostępny.",
        "180 s  Monitoring czatu dla video ID: " + ID, "186 s  -> czekamy",
        "186 s  Wysłano: czekamy"},
       ""},
      {"a placeholder whose start is long past is not on air",
       "@kanal",
       [&](Scene& s) {
         // A start in the past must not be taken for a stream on air. The waiting line is told
         // once, and the checks of the next 300 s add nothing to it.
         s.youtube.set_stream(Stream::kUpcoming, 1600000000);
         s.youtube.set_page(Page::kNotOpen);
         s.at(300000, [] { throw StopFollowing{}; });
       },
       {"0 s  Kanał @kanal ma zaplanowaną transmisję „Transmisja " + ID + "” (video ID: " + ID +
        ", początek: 2020-09-13 12:26); czat otworzę, gdy tylko będzie dostępny."},
       ""},
      {"while a stream is awaited /stan names the wait, and YouTube's trouble while it lasts",
       "@kanal",
       [&](Scene& s) {
         // The page turns unreadable at 30 s, but the next look is at 60 s, and the trouble counts
         // from there: told after 30 s, at 90 s, and given as 40 s by the /stan at 100 s. Mended
         // at 110 s, it is noticed at the next retry, 128.669 s, and the second /stan no longer
         // mentions it.
         s.youtube.set_live_page(LivePage::kChannelPage);
         s.at(30000, [&s] { s.youtube.set_live_page(LivePage::kUnreadable); });
         s.env.type(milliseconds(100000), "/stan");
         s.at(110000, [&s] { s.youtube.set_live_page(LivePage::kChannelPage); });
         s.env.type(milliseconds(200000), "/stan");
         s.at(210000, [] { throw StopFollowing{}; });
       },
       {"0 s  " + NOT_LIVE,
        "90 s ! YouTube nie odpowiada poprawnie od 30 s; próbuję dalej. Ostatni błąd: " +
            UNREADABLE_LIVE_PAGE,
        "100 s  < /stan",
        "100 s  YouTube: czekam na transmisję kanału @kanal; kłopoty z odczytem od 40 s (" +
            UNREADABLE_LIVE_PAGE.substr(0, UNREADABLE_LIVE_PAGE.size() - 1) + ").",
        "100 s  Ledomat: nic jeszcze nie wysłano.", "100 s  Ledomat led.lan: przyjmuje teksty.",
        "100 s  Kolejka: pusta; teksty widzów: wysyłane.", "100 s  " + NO_RULES,
        "128.669 s ! YouTube znów odpowiada poprawnie.", "200 s  < /stan",
        "200 s  YouTube: czekam na transmisję kanału @kanal.",
        "200 s  Ledomat: nic jeszcze nie wysłano.", "200 s  Ledomat led.lan: przyjmuje teksty.",
        "200 s  Kolejka: pusta; teksty widzów: wysyłane.", "200 s  " + NO_RULES},
       ""},
      {"nothing on air: told once, checked each minute until a stream starts",
       "@kanal",
       [&](Scene& s) {
         // Looks at 60 s and 120 s find nothing new and say nothing; the stream that starts at 150
         // s is found by the one at 180 s.
         s.youtube.set_live_page(LivePage::kChannelPage);
         s.at(150000, [&s] { s.youtube.set_live_page(LivePage::kStream); });
         s.at(200000, [] { throw StopFollowing{}; });
       },
       {"0 s  " + NOT_LIVE, "180 s  " + ON_AIR, "180 s  Monitoring czatu dla video ID: " + ID},
       ""},
      {"the chat ends: said once, the ended stream is not opened again, the next one is "
       "followed, and the rules go on",
       "@kanal",
       [&](Scene& s) {
         // Written while the script runs, not scheduled, so the file is there when the rules are
         // first read.
         s.dir.write_file("rules.txt", "hold = 4\n");
         s.post(500, jan, "TXT:raz");
         s.post(500, jan, "TXT:dwa");
         // The chat and the stream's state are changed together, so that the channel page no
         // longer offers the stream as on air. "dwa" is still held at that time and goes out at 5
         // s, after the end was told: the queue belongs to the relay and not to one chat. Counting
         // minutes from 3 s, the next stream is found at 123 s.
         s.at(1500, [&s] {
           s.youtube.end_chat();
           s.youtube.set_stream(Stream::kEnded);
         });
         s.at(100000, [&s] { s.youtube.start_next_stream("nextStream1"); });
         s.post(125500, jan, "TXT:trzy");
         s.at(130000, [] { throw StopFollowing{}; });
       },
       {"0 s  " + ON_AIR, "0 s  Monitoring czatu dla video ID: " + ID, "1 s  -> raz",
        "1 s  Wysłano: raz (@jan)",
        "3 s  Transmisja " + ID + " się zakończyła; czekam na następną transmisję kanału @kanal.",
        "5 s  -> dwa", "5 s  Wysłano: dwa (@jan)",
        "123 s  Kanał @kanal nadaje na żywo: „Transmisja nextStream1” (video ID: nextStream1).",
        "123 s  Monitoring czatu dla video ID: nextStream1", "126 s  -> trzy",
        "126 s  Wysłano: trzy (@jan)"},
       ""},
      {"an unreadable live page is retried with growing waits; told at 30 s, again 10 "
       "minutes later, and its end once",
       "@kanal",
       [&](Scene& s) {
         // The trouble is told at 30 s and then every 10 minutes, here at 630 s, however many
         // retries fail in between. A retry after the page is mended, at 700.712 s, tells the end
         // of the trouble and finds the stream in the same moment.
         s.youtube.set_live_page(LivePage::kUnreadable);
         s.at(700000, [&s] { s.youtube.set_live_page(LivePage::kStream); });
         s.at(800000, [] { throw StopFollowing{}; });
       },
       {"30 s ! YouTube nie odpowiada poprawnie od 30 s; próbuję dalej. Ostatni błąd: " +
            UNREADABLE_LIVE_PAGE,
        "630 s ! YouTube nie odpowiada poprawnie od 630 s; próbuję dalej. Ostatni błąd: " +
            UNREADABLE_LIVE_PAGE,
        "700.712 s ! YouTube znów odpowiada poprawnie.", "700.712 s  " + ON_AIR,
        "700.712 s  Monitoring czatu dla video ID: " + ID},
       ""},
      {"15 minutes of failures in a running chat: told once, the channel followed again, and "
       "the same stream's chat read again",
       "@kanal",
       [&](Scene& s) {
         // The polls fail from 10 s to 910 s. After 611 s of it the chat is given up and the
         // channel looked at again; the stream is still on air, so its chat is opened anew, and
         // its failures count from zero and are told 30 s later. The polls then run from 921.478 s
         // in steps of a second, so the message of 925.5 s goes out at 926.478 s.
         s.post(2500, jan, "TXT:przed");
         s.at(10000, [&s] { s.youtube.answer_other_polls(testing_fakes::youtube_error(503)); });
         s.at(910000, [&s] { s.youtube.answer_other_polls(FakeYouTube::Fault::kNone); });
         s.post(925500, jan, "TXT:po");
         s.at(930000, [] { throw StopFollowing{}; });
       },
       {"0 s  " + ON_AIR, "0 s  Monitoring czatu dla video ID: " + ID, "3 s  -> przed",
        "3 s  Wysłano: przed",
        "40 s ! YouTube nie odpowiada poprawnie od 30 s; próbuję dalej. Ostatni błąd: " +
            POLLS_FAIL,
        "621.411 s ! YouTube nie odpowiada poprawnie od 611 s. Ostatni błąd: " + POLLS_FAIL +
            " Wracam do śledzenia kanału @kanal; czat transmisji " + ID +
            " otworzę znów, jeśli nadal trwa.",
        // The page shows the stream on air: its chat is opened again, and
        // while the polls fail, that is trouble of its own.
        "621.411 s  " + ON_AIR,
        "651.411 s ! YouTube nie odpowiada poprawnie od 30 s; próbuję dalej. Ostatni błąd: " +
            POLLS_FAIL,
        "921.478 s ! YouTube znów odpowiada poprawnie.",
        "921.478 s  Monitoring czatu dla video ID: " + ID, "926.478 s  -> po",
        "926.478 s  Wysłano: po"},
       ""},
      {"the same, but the stream ended meanwhile: the next one is followed",
       "@kanal",
       [&](Scene& s) {
         // The stream ends at 300 s, while the polls fail, so the chat itself cannot tell it. The
         // channel page does, once the chat is given up at 621.411 s. The looks that follow come
         // each minute from there, and the one at 1041.411 s finds the stream started at 1000 s.
         s.at(10000, [&s] { s.youtube.answer_other_polls(testing_fakes::youtube_error(503)); });
         s.at(300000, [&s] {
           s.youtube.end_chat();
           s.youtube.set_stream(Stream::kEnded);
         });
         s.at(910000, [&s] { s.youtube.answer_other_polls(FakeYouTube::Fault::kNone); });
         s.at(1000000, [&s] { s.youtube.start_next_stream("nextStream1"); });
         s.post(1050500, jan, "TXT:nowa");
         s.at(1060000, [] { throw StopFollowing{}; });
       },
       {"0 s  " + ON_AIR, "0 s  Monitoring czatu dla video ID: " + ID,
        "40 s ! YouTube nie odpowiada poprawnie od 30 s; próbuję dalej. Ostatni błąd: " +
            POLLS_FAIL,
        "621.411 s ! YouTube nie odpowiada poprawnie od 611 s. Ostatni błąd: " + POLLS_FAIL +
            " Wracam do śledzenia kanału @kanal; czat transmisji " + ID +
            " otworzę znów, jeśli nadal trwa.",
        "621.411 s  " + NOT_LIVE,
        "1041.411 s  Kanał @kanal nadaje na żywo: „Transmisja nextStream1” (video ID: "
        "nextStream1).",
        "1041.411 s  Monitoring czatu dla video ID: nextStream1", "1051.411 s  -> nowa",
        "1051.411 s  Wysłano: nowa"},
       ""},
      {"a stream that ended between the live page and its chat page: no chat is monitored",
       "@kanal",
       [&](Scene& s) {
         // The channel page says on air while the chat page already shows a replay. The stream is
         // named, but no "Monitoring" line may follow, since no live chat was opened.
         s.youtube.set_page(Page::kReplay);
         s.at(150000, [] { throw StopFollowing{}; });
       },
       {"0 s  " + ON_AIR, "60 s  " + NOT_LIVE},
       ""},
      {"a Studio link names the channel by the name its pages give",
       "https://studio.youtube.com/channel/UCkanalkanalkanalkanal12/livestreaming",
       [&](Scene& s) { s.at(10000, [] { throw StopFollowing{}; }); },
       {"0 s  Kanał Kanał Testowy nadaje na żywo: „Transmisja " + ID + "” (video ID: " + ID + ").",
        "0 s  Monitoring czatu dla video ID: " + ID},
       "",
       std::nullopt,
       STUDIO_CHANNEL},
      {"a live page sent on off YouTube: refused, named, never asked",
       "@kanal",
       [&](Scene& s) {
         // The redirect is treated as a failed reading of the page: it is retried and told after
         // 30 s like other trouble, with the target in the message, and following goes on once the
         // page answers normally.
         s.youtube.redirect_live_page("http://127.0.0.2:9/cgi-bin/reboot?confirm=1");
         s.at(90000, [&s] { s.youtube.set_live_page(LivePage::kStream); });
         s.at(200000, [] { throw StopFollowing{}; });
       },
       {"30 s ! YouTube nie odpowiada poprawnie od 30 s; próbuję dalej. Ostatni błąd: Odrzucono "
        "przekierowanie strony kanału na http://127.0.0.2:9/cgi-bin/reboot?confirm=1: prowadzi "
        "poza serwery YouTube albo bez https.",
        "108.582 s ! YouTube znów odpowiada poprawnie.", "108.582 s  " + ON_AIR,
        "108.582 s  Monitoring czatu dla video ID: " + ID},
       ""},
      {"a channel that does not exist",
       "@kanal",
       [&](Scene& s) { s.youtube.set_live_page(LivePage::kMissing); },
       {},
       "Kanał @kanal nie istnieje (YouTube: HTTP 404)."},
      {"a video's stream still to come: waited for, then read until its end",
       ID,
       [&](Scene& s) {
         // Given a video and not a channel, run_relay waits for this one stream and returns after
         // its chat, so no StopFollowing is needed. The chat opens at 90 s and is found at 120 s
         // by the look of that minute.
         s.youtube.set_stream(Stream::kUpcoming, EVENING);
         s.youtube.set_page(Page::kNotOpen);
         s.at(90000, [&s] { s.youtube.set_page(Page::kLive); });
         s.post(125500, jan, "TXT:start");
         s.at(130500, [&s] { s.youtube.end_chat(); });
       },
       {"0 s  Transmisja " + ID +
            " jeszcze się nie zaczęła (początek: 2026-12-18 19:00); czat "
            "otworzę, gdy tylko będzie dostępny.",
        "120 s  Czat transmisji " + ID + " został otwarty; czytam komendy.", "126 s  -> start",
        "126 s  Wysłano: start", "132 s  Czat transmisji " + ID + " się zakończył."},
       ""},
      {"a video that is no stream ends at once: no stream will start there",
       ID,
       [&](Scene& s) {
         // Both settings are needed to tell this from a stream to come: the chat page shows no
         // chat, and the watch page announces no stream. The wait must not begin, so the
         // transcript is empty and the error comes at once.
         s.youtube.set_stream(Stream::kNotStream);
         s.youtube.set_page(Page::kDisabled);
       },
       {},
       "Czat na żywo filmu " + ID +
           " jest niedostępny. YouTube: „Chat is disabled for this live stream.”"},
      {"a stream on air whose owner turned its chat off ends at once",
       ID,
       [&](Scene& s) { s.youtube.set_page(Page::kDisabled); },
       {},
       "Czat na żywo filmu " + ID +
           " jest niedostępny. YouTube: „Chat is disabled for this live stream.”"},
      {"a video's stream still to come, then made private: its end says so",
       ID,
       [&](Scene& s) {
         // The wait has begun when the video turns private, so its line is in the transcript, and
         // the run then ends with an error instead of waiting for a start that cannot be seen.
         s.youtube.set_stream(Stream::kUpcoming, EVENING);
         s.youtube.set_page(Page::kNotOpen);
         s.at(90000, [&s] { s.youtube.set_stream(Stream::kPrivate); });
       },
       {"0 s  Transmisja " + ID +
        " jeszcze się nie zaczęła (początek: 2026-12-18 19:00); czat "
        "otworzę, gdy tylko będzie dostępny."},
       "Film " + ID +
           " jest niedostępny (YouTube: „This is a private video. Please sign in to "
           "verify that you may see it.”)."},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the try block, because the transcript and the page count are read after an
    // exception has ended the run.
    World w("relay-streams-test", c.fake);
    // Runs before w.rules() is called below, which the case that writes its rules.txt directly
    // relies on.
    c.script(w.scene);
    std::string error;
    try {
      // The link decides which function is tested: a bare video ID is no channel link, gives
      // nullopt, and is passed to run_relay as it stands.
      if (const std::optional<ChannelLink> channel = channel_from_link(c.link)) {
        follow_channel(w.env, *channel, {"led.lan"}, w.options(), w.rules());
      } else {
        run_relay(w.env, c.link, {"led.lan"}, w.options(), w.rules());
      }
    } catch (const StopFollowing&) {
    } catch (const youtube::LiveChatError& e) {
      // The reader and the finder have error types of their own, and both may end a run. An
      // exception of another type is not caught here and fails the test.
      error = e.what();
    } catch (const youtube::StreamFinderError& e) {
      error = e.what();
    }
    // Also catches the opposite mistake: a run that was to fail but was stopped or came to its end
    // leaves the text empty and differs from the one expected.
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(w.env.transcript(), c.transcript);
    // Checked only where a case gives a number, as the count otherwise depends on how many looks
    // the wait took.
    if (c.chat_pages) {
      EXPECT_EQ(w.youtube.page_count(), *c.chat_pages);
    }
  }
}

}  // namespace
