/*
 * Runs Displays through a table of scripted scenarios in simulated time. Each case gets a fresh
 * environment, scripts the answers its displays give, then drives send() and catch_up() while
 * checking their return values. At the end the recorded transcript is compared as a whole, so a
 * missing, extra or reordered send or line fails the case.
 */
#include "shared/displays.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/sim_env.h"
#include "testing/temp_dir.h"

namespace {

using testing_fakes::SimEnv;
using std::chrono::milliseconds;

// Each case sends and catches up in simulated time against displays whose
// answers are scripted, and checks the whole transcript: every send (named
// by its display when there are several) and every line, with its time.
struct DisplaysCase {
  std::string name;
  std::vector<std::string> addresses;
  std::function<void(SimEnv&, Displays&)> script;
  // Each entry is the simulated time, two spaces, then either "-> " and a send or the console line
  // written.
  std::vector<std::string> transcript;
};

const std::string REFUSED =
    "połączenie z %s odrzucone (Failed to connect to the display: Connection refused)";

std::string refused(const std::string& address) {
  // Works on a copy, since replace() changes the string in place; for "led.b" the two characters
  // "%s" give way and the text begins "połączenie z led.b odrzucone".
  std::string reason = REFUSED;
  return reason.replace(reason.find("%s"), 2, address);
}

TEST(DisplaysTest, RoundsInSimulatedTime) {
  // A default SendResult counts as an answer that took the text.
  const SendResult taken;
  const std::vector<DisplaysCase> cases = {
      {"one display: report_send's lines, a repeated failure told once, never lagging",
       {"led.lan"},
       [&](SimEnv& env, Displays& d) {
         env.script_sends({SimEnv::refused(), SimEnv::refused(), taken});
         EXPECT_FALSE(d.send(env, "a", 1, "@anna", true));
         EXPECT_FALSE(d.lagging());
         d.catch_up(env, 1);  // nothing: the bridge sends a failed text again itself
         // The same refusal for the same text: the transcript shows a second "-> a" but no second
         // failure line.
         EXPECT_FALSE(d.send(env, "a", 1, "@anna", true));
         EXPECT_TRUE(d.send(env, "a", 1, "@anna", true));
       },
       {"0 s  -> a", "0 s  Błąd wysyłki: a: " + refused("led.lan"), "0 s  -> a", "0 s  -> a",
        "0 s  Wysłano: a (@anna)"}},
      {"one absent: the others take the text; it catches up, told once, and says it is back",
       {"led.a", "led.b", "led.c"},
       [&](SimEnv& env, Displays& d) {
         // One answer for each of four rounds: the first refusal is told, the second is silent as
         // a repeat, the time-out is told because the reason changed, and the last answer brings
         // the "Wysłano do" line.
         env.script_display("led.b", {SimEnv::refused(), SimEnv::refused(), SimEnv::timed_out(),
                                      taken});
         EXPECT_TRUE(d.send(env, "x", 1, "@anna"));
         for (int i = 0; i < 3; ++i) {
           EXPECT_TRUE(d.lagging());
           d.catch_up(env, 1);
         }
         EXPECT_FALSE(d.lagging());
         // Nobody owes the text any more, so this must add no send to the transcript.
         d.catch_up(env, 1);
       },
       {"0 s  -> led.a: x", "0 s  -> led.b: x", "0 s  -> led.c: x", "0 s  Wysłano: x (@anna)",
        "0 s  Błąd wysyłki do led.b: x: " + refused("led.b"),
        "0 s  -> led.b: x",
        "0 s  -> led.b: x",
        "0 s  Błąd wysyłki do led.b: x: brak odpowiedzi od led.b w wyznaczonym czasie "
        "(Timeout was reached)",
        "0 s  -> led.b: x", "0 s  Wysłano do led.b: x"}},
      {"one slow: the round costs the slowest send, every display gets the text at its start",
       {"led.a", "led.b"},
       [&](SimEnv& env, Displays& d) {
         env.set_send_duration("led.b", milliseconds(2000));
         // Applies to led.a only, as led.b keeps its own 2000 ms; the round then lasts 2000 ms
         // rather than the sum, 2010.
         env.set_send_duration(milliseconds(10));
         env.script_display("led.b", {SimEnv::timed_out()});
         EXPECT_TRUE(d.send(env, "x", 1));
         EXPECT_EQ(env.elapsed(), milliseconds(2000));
         // led.b takes this one, but the failure told was about "x", so no "Wysłano do led.b"
         // follows.
         d.send(env, "y", 1);
       },
       {"0 s  -> led.a: x", "0 s  -> led.b: x", "2 s  Wysłano: x",
        "2 s  Błąd wysyłki do led.b: x: brak odpowiedzi od led.b w wyznaczonym czasie "
        "(Timeout was reached)",
        "2 s  -> led.a: y", "2 s  -> led.b: y", "4 s  Wysłano: y"}},
      {"none takes it: no lag, the bridge sends it again; the first to take it is named",
       {"led.a", "led.b"},
       [&](SimEnv& env, Displays& d) {
         // Answers are used up in the order of the sends: the first two refuse round one for led.a
         // and led.b, then led.a takes the text and led.b refuses again.
         env.script_sends({SimEnv::refused(), SimEnv::refused(), taken, SimEnv::refused()});
         EXPECT_FALSE(d.send(env, "x", 1));
         EXPECT_FALSE(d.lagging());
         // led.a earns two lines, the general one and the one saying it is back; led.b's repeated
         // refusal earns none.
         EXPECT_TRUE(d.send(env, "x", 1));
         EXPECT_TRUE(d.lagging());
       },
       {"0 s  -> led.a: x", "0 s  -> led.b: x",
        "0 s  Błąd wysyłki do led.a: x: " + refused("led.a"),
        "0 s  Błąd wysyłki do led.b: x: " + refused("led.b"),
        "0 s  -> led.a: x", "0 s  -> led.b: x", "0 s  Wysłano: x", "0 s  Wysłano do led.a: x"}},
      {"a newer text replaces what a display owes; one it takes needs no word",
       {"led.a", "led.b"},
       [&](SimEnv& env, Displays& d) {
         env.script_display("led.b", {SimEnv::refused()});
         d.send(env, "x", 1);
         // This round goes to both displays, so led.b's debt for "x" ends without "x" being sent
         // to it again.
         EXPECT_TRUE(d.send(env, "y", 1));
         EXPECT_FALSE(d.lagging());
       },
       {"0 s  -> led.a: x", "0 s  -> led.b: x", "0 s  Wysłano: x",
        "0 s  Błąd wysyłki do led.b: x: " + refused("led.b"), "0 s  -> led.a: y",
        "0 s  -> led.b: y", "0 s  Wysłano: y"}},
      {"a reset is taken and silent, as with one display",
       {"led.a", "led.b"},
       [&](SimEnv& env, Displays& d) {
         // The reset makes send() return true, yet no "Wysłano: x" appears.
         env.script_display("led.a", {SimEnv::reset()});
         env.script_display("led.b", {SimEnv::refused(), SimEnv::reset()});
         EXPECT_TRUE(d.send(env, "x", 1));
         // led.b answers with a reset, which settles its debt without a line although its failure
         // had been told.
         d.catch_up(env, 1);
         EXPECT_FALSE(d.lagging());
       },
       {"0 s  -> led.a: x", "0 s  -> led.b: x",
        "0 s  Błąd wysyłki do led.b: x: " + refused("led.b"), "0 s  -> led.b: x"}},
  };
  for (const DisplaysCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_fakes::TempDir dir("displays-test");
    SimEnv env(dir.path());
    // With a single display the sends stay unnamed, as in "-> a" against "-> led.a: x".
    if (c.addresses.size() > 1) env.name_displays();
    Displays displays(c.addresses);
    c.script(env, displays);
    EXPECT_EQ(env.transcript(), c.transcript);
  }
}

}  // namespace
