#include "shared/report.h"

namespace {

std::string described(http::Error::Cause cause, const std::string& what,
                      const std::string& address) {
  using Cause = http::Error::Cause;
  std::string reason;
  switch (cause) {
    case Cause::kRefused:
      reason = "połączenie z " + address + " odrzucone";
      break;
    case Cause::kTimedOut:
      reason = "brak odpowiedzi od " + address + " w wyznaczonym czasie";
      break;
    case Cause::kUnresolved:
      reason = "nie znaleziono hosta " + address;
      break;
    case Cause::kUnreachable:
      reason = "adres " + address + " jest nieosiągalny w sieci";
      break;
    case Cause::kRedirectElsewhere:
      reason = "przekierowanie z " + address + " na inny serwer odrzucone";
      break;
    case Cause::kUnknown:
      return what;
  }
  return reason + " (" + what + ")";
}

}  // namespace

std::string describe(const http::Error& error, const std::string& address) {
  return described(error.cause(), error.what(), address);
}

std::string describe(const SendResult& failed, const std::string& address) {
  return described(failed.cause, failed.detail, address);
}

void report_send(Env& env, const std::string& esp32_ip, const std::string& message,
                 const SendResult& result, const std::string& author, bool name_text) {
  switch (result.outcome) {
    case SendResult::Outcome::kTaken:
      env.write_line("Wysłano: " + message + (author.empty() ? "" : " (" + author + ")"));
      break;
    case SendResult::Outcome::kReset:
      break;
    case SendResult::Outcome::kFailed:
      env.write_line("Błąd wysyłki: " + (name_text ? message + ": " : std::string()) +
                     describe(result, esp32_ip));
      break;
  }
}
