/*
 * Turns a failed HTTP call or a failed send into one Polish line for the operator. Both public
 * overloads end in the same wording by cause, so a refused connection reads alike whichever type
 * carried it. Only a display that declined the text is worded separately, by its HTTP status.
 */
#include "shared/report.h"

namespace {

// `address` with a space before it, or nothing: "połączenie z X odrzucone"
// and "połączenie odrzucone" read alike.
std::string named(const char* before, const std::string& address, const char* after) {
  return before + (address.empty() ? std::string() : " " + address) + after;
}

std::string described(http::Error::Cause cause, const std::string& what,
                      const std::string& address) {
  using Cause = http::Error::Cause;
  std::string reason;
  switch (cause) {
    case Cause::kRefused:
      // Without an address the preposition would be left hanging ("połączenie z odrzucone"), so
      // this cause has a second wording.
      reason = address.empty() ? "połączenie odrzucone" : named("połączenie z", address, " odrzucone");
      break;
    case Cause::kTimedOut:
      reason = address.empty() ? "brak odpowiedzi w wyznaczonym czasie"
                               : named("brak odpowiedzi od", address, " w wyznaczonym czasie");
      break;
    case Cause::kUnresolved:
      reason = named("nie znaleziono hosta", address, "");
      break;
    case Cause::kUnreachable:
      reason = named("adres", address, " jest nieosiągalny w sieci");
      break;
    case Cause::kRedirectElsewhere:
      reason = address.empty() ? "przekierowanie na inny serwer odrzucone"
                               : named("przekierowanie z", address, " na inny serwer odrzucone");
      break;
    case Cause::kUnknown:
      // Returns at once, since the line after the switch would put an empty reason before the
      // parentheses.
      return what;
  }
  return reason + " (" + what + ")";
}

}  // namespace

std::string describe(const http::Error& error, const std::string& address) {
  return described(error.cause(), error.what(), address);
}

std::string describe(const SendResult& failed, const std::string& address) {
  // The cause and the detail are used for every outcome but a declined one, which is told by its
  // status.
  if (failed.outcome != SendResult::Outcome::kDeclined) {
    return described(failed.cause, failed.detail, address);
  }
  const std::string status = " (HTTP " + std::to_string(failed.status) + ")";
  switch (failed.status) {
    case 503:
      return named("ledomat", address, " jest zajęty") + status;
    case 429:
      return named("ledomat", address, " dostaje za dużo żądań") + status;
    default:
      return named("tekst jest za długi dla ledomatu", address, "") + status;
  }
}
