#include "shared/platform.h"

// winsock2.h must come before windows.h, aclapi.h after it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <cstdint>
#include <ctime>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "shared/file_failure.h"
#include "shared/platform_sockets.h"
#include "shared/typed_lines.h"

namespace platform {
namespace {

// Held while a file is being replaced; a stop waits for it.
std::mutex& file_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::wstring to_utf16(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

std::string system_message(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = n ? std::wstring(buffer, n) : std::wstring();
  LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "błąd systemu " + std::to_string(error);
  return to_utf8(message);
}

using file_failure::cannot_read;
using file_failure::FOREIGN_FILE;
using file_failure::NOT_A_REGULAR_FILE;
using file_failure::too_large;
const char* const LINK = "to łącze symboliczne, nie plik";

[[noreturn]] void fail(const std::string& path, DWORD error) {
  file_failure::cannot_write(path, system_message(error));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  bool close() {
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }
  void reset(HANDLE h) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }
  HANDLE release() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

// Whether the file open as `file` belongs to the user running the program,
// to the administrators or to the system (who can rewrite any file anyway;
// a file an elevated program wrote belongs to the administrators). Where no
// owner can be told (a FAT drive, a network share whose owners are the
// server's accounts) the file passes.
bool has_trusted_owner(HANDLE file) {
  FILE_REMOTE_PROTOCOL_INFO remote{};
  if (GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &remote, sizeof remote)) {
    return true;
  }
  DWORD volume_flags = 0;
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr,
                                     0) ||
      !(volume_flags & FILE_PERSISTENT_ACLS)) {
    return true;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  const std::unique_ptr<void, HLOCAL (*)(HLOCAL)> owned(descriptor, LocalFree);
  if (owner == nullptr || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      IsWellKnownSid(owner, WinLocalSystemSid)) {
    return true;
  }
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return true;
  const Handle token(raw_token);
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return true;
  return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

bool is_console(HANDLE h) {
  DWORD mode;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

// Every stop ends the program as the system's own handler would, but never
// in the middle of a file replacement. This runs on a thread of its own.
BOOL WINAPI on_console_control(DWORD) {
  std::lock_guard<std::mutex> lock(file_mutex());
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// A console read cut short by Ctrl+C: the handler is ending the process, or
// is about to; the cut read must not pass for an answer meanwhile.
[[noreturn]] void end_by_interrupt() {
  std::lock_guard<std::mutex> lock(file_mutex());
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool write_all(HANDLE h, std::string_view text) {
  if (is_console(h)) {
    const std::wstring wide = to_utf16(text);
    for (size_t done = 0; done < wide.size();) {
      DWORD n = 0;
      if (!WriteConsoleW(h, wide.data() + done, static_cast<DWORD>(wide.size() - done), &n,
                         nullptr)) {
        return false;
      }
      done += n;
    }
    return true;
  }
  for (size_t done = 0; done < text.size();) {
    DWORD n = 0;
    if (!WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr)) {
      return false;
    }
    done += n;
  }
  return true;
}

// `max_chars` bounds what is kept of a line; the rest up to its break is
// read and dropped.
bool read_console_line(HANDLE in, std::string* line, size_t max_chars = SIZE_MAX) {
  // The console may hand over several lines in one read (typed ahead, or
  // pasted; Wine does): what follows the first waits here for the next read.
  // The console has one reader at a time.
  static std::wstring pending;
  std::wstring wide;
  for (;;) {
    const size_t end = pending.find(L'\n');
    const std::wstring_view head(pending.data(), end == std::wstring::npos ? pending.size() : end);
    if (wide.size() < max_chars) wide.append(head.substr(0, max_chars - wide.size()));
    if (end != std::wstring::npos) {
      pending.erase(0, end + 1);
      break;
    }
    pending.clear();
    wchar_t buffer[256];
    DWORD n = 0;
    SetLastError(ERROR_SUCCESS);
    if (!ReadConsoleW(in, buffer, 256, &n, nullptr)) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) end_by_interrupt();
      return false;
    }
    // Ctrl+C returns an empty read without a line break.
    if (n == 0) end_by_interrupt();
    pending.assign(buffer, n);
  }
  // Ctrl+Z then Enter is the console's end of input.
  if (!wide.empty() && wide[0] == L'\x1A') return false;
  if (!wide.empty() && wide.back() == L'\r') wide.pop_back();
  *line = to_utf8(wide);
  return true;
}

bool read_byte_line(HANDLE in, std::string* line) {
  // Standard input is the program's alone: bytes read past the line wait here.
  static std::string pending;
  static bool ended = false;
  for (;;) {
    const size_t end = pending.find('\n');
    if (end != std::string::npos) {
      *line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    if (ended) break;
    char buffer[4096];
    DWORD n = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &n, nullptr) || n == 0) {
      ended = true;
    } else {
      pending.append(buffer, n);
    }
  }
  if (pending.empty()) return false;
  *line = std::move(pending);
  pending.clear();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Whether a sharing refusal may pass: a reader that opened the file without
// FILE_SHARE_DELETE blocks a rename for as long as it holds the file.
bool is_held_by_reader(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

void write_whole(HANDLE file, const std::string& path, const std::string& content) {
  for (size_t done = 0; done < content.size();) {
    DWORD n = 0;
    if (!WriteFile(file, content.data() + done, static_cast<DWORD>(content.size() - done), &n,
                   nullptr)) {
      fail(path, GetLastError());
    }
    done += n;
  }
  if (!FlushFileBuffers(file)) fail(path, GetLastError());
}

}  // namespace

const char* line_ending() {
  return "\r\n";
}

void setup_console() {
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

void write_output(std::string_view text) {
  if (!write_all(GetStdHandle(STD_OUTPUT_HANDLE), text)) {
    throw std::runtime_error("Nie można pisać na konsolę: " + system_message(GetLastError()));
  }
}

void write_error(std::string_view text) {
  write_all(GetStdHandle(STD_ERROR_HANDLE), text);
}

bool read_line(std::string* line) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return false;
  return is_console(in) ? read_console_line(in, line) : read_byte_line(in, line);
}

namespace {

// Where read_typed_lines' thread puts the console's lines, while it reads.
std::shared_ptr<TypedLines>& typed_lines() {
  static std::shared_ptr<TypedLines> lines;
  return lines;
}

}  // namespace

bool read_typed_lines(std::shared_ptr<TypedLines> lines) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!is_console(in) || typed_lines()) return false;
  typed_lines() = lines;
  // Left running at exit: a ReadConsoleW under way cannot be cut short
  // everywhere (not under Wine), and ending the process ends it.
  std::thread([in, lines] {
    std::string line;
    // A UTF-16 unit is never longer than 3 bytes of UTF-8.
    while (read_console_line(in, &line, TypedLines::MAX_LINE_BYTES / 3)) {
      lines->push(std::move(line));
      line.clear();
    }
    lines->close();
  }).detach();
  return true;
}

void hold_window_open() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD processes[2];
  // Started from a console, the shell shares it; piped, the input is no
  // console. Either way there is no window of our own to keep open.
  if (!is_console(in) || !is_console(GetStdHandle(STD_OUTPUT_HANDLE)) ||
      GetConsoleProcessList(processes, 2) != 1) {
    return;
  }
  write_all(GetStdHandle(STD_OUTPUT_HANDLE), "Naciśnij Enter, aby zamknąć okno.");
  FlushConsoleInputBuffer(in);
  // The console is being read already: its next line is the Enter.
  if (const std::shared_ptr<TypedLines>& lines = typed_lines(); lines && !lines->closed()) {
    lines->clear();
    lines->next();
    return;
  }
  std::string ignored;
  read_console_line(in, &ignored);
}

std::optional<std::tm> local_time(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (localtime_s(&parts, &t) != 0) return std::nullopt;
  return parts;
}

bool is_connection_reset(long os_error) {
  return os_error == WSAECONNRESET;
}

std::optional<std::string> read_file(const std::string& path, size_t max_bytes, Links links,
                                     unsigned* others_access) {
  // A new file takes its folder's permissions, whatever the file it copies.
  if (others_access) *others_access = OTHERS_ANY;
  const std::wstring wide_path = to_utf16(path);
  // Backup semantics open a directory too, so that it is told apart below.
  const auto open = [&](DWORD flags) {
    return CreateFileW(wide_path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | flags,
                       nullptr);
  };
  // replace_file replaces a link itself, so a stored file is never read
  // through one. The link is looked at on the handle, not by its name, so
  // none can be put in between; other reparse points (a OneDrive file) are
  // files, and are opened again through their filter.
  Handle file(open(links == Links::kAsWrite ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
  if (file.valid() && links == Links::kAsWrite) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      cannot_read(path, system_message(GetLastError()));
    }
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      if (IsReparseTagNameSurrogate(tag.ReparseTag)) cannot_read(path, LINK);
      file.reset(INVALID_HANDLE_VALUE);  // closed first: the open's error must stay
      file.reset(open(0));
    }
  }
  if (!file.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    cannot_read(path, system_message(error));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    cannot_read(path, NOT_A_REGULAR_FILE);
  }
  // In a folder others can write to, their config.txt or rules.txt would
  // steer the program as if the user had written it.
  if (links == Links::kAsWrite && !has_trusted_owner(file.get())) cannot_read(path, FOREIGN_FILE);
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) cannot_read(path, too_large(max_bytes));
  std::string content;
  for (;;) {
    char buffer[8192];
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      cannot_read(path, system_message(GetLastError()));
    }
    if (n == 0) break;
    // It may have grown since it was looked at.
    if (n > max_bytes - content.size()) cannot_read(path, too_large(max_bytes));
    content.append(buffer, n);
  }
  return content;
}

bool is_connection_refused(long os_error) {
  return os_error == WSAECONNREFUSED;
}
bool is_unreachable(long os_error) {
  return os_error == WSAENETUNREACH || os_error == WSAEHOSTUNREACH;
}
bool is_timed_out(long os_error) {
  return os_error == WSAETIMEDOUT;
}

void replace_file(const std::string& path, const std::string& content, unsigned) {
  std::lock_guard<std::mutex> lock(file_mutex());
  const std::wstring target = to_utf16(path);
  // A new name no one can foresee, created here and now: nothing planted
  // beside the target can take the text.
  std::random_device random;
  std::wstring temp;
  Handle temp_file(INVALID_HANDLE_VALUE);
  for (int attempt = 0; !temp_file.valid(); ++attempt) {
    wchar_t name[24];
    swprintf(name, 24, L".%08x%08x.tmp", static_cast<unsigned>(random()),
             static_cast<unsigned>(random()));
    temp = target + name;
    temp_file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!temp_file.valid()) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS || attempt == 100) fail(path, error);
    }
  }
  try {
    write_whole(temp_file.get(), path, content);
  } catch (...) {
    temp_file.close();
    DeleteFileW(temp.c_str());
    throw;
  }
  if (!temp_file.close()) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    fail(path, error);
  }
  // A reader (a streaming program's text source, an editor) may hold the
  // target open for a moment; most let go quickly.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return;
    }
    error = GetLastError();
    if (!is_held_by_reader(error)) break;
    Sleep(50);
  }
  // Still held, but its reader lets others write: rewrite it in place. The
  // lock keeps every stop out until the content is whole.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (is_held_by_reader(error) && attributes != INVALID_FILE_ATTRIBUTES &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    Handle file(CreateFileW(target.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) {
      DeleteFileW(temp.c_str());
      write_whole(file.get(), path, content);
      if (!file.close()) fail(path, GetLastError());
      return;
    }
    error = GetLastError();
  }
  DeleteFileW(temp.c_str());
  fail(path, error);
}

FolderClaim claim_folder(const std::string& lock_name, std::string* why) {
  const std::wstring name = to_utf16(lock_name);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  Handle file(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  // A read-only folder that already has the file can still lock it.
  DWORD error = file.valid() ? ERROR_SUCCESS : GetLastError();
  if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) {
    file.reset(CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && GetLastError() != ERROR_FILE_NOT_FOUND) error = GetLastError();
  }
  if (!file.valid()) {
    *why = system_message(error);
    return FolderClaim::kUnchecked;
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    *why = NOT_A_REGULAR_FILE;
    return FolderClaim::kUnchecked;
  }
  OVERLAPPED at{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return FolderClaim::kTaken;
    *why = system_message(error);
    return FolderClaim::kUnchecked;
  }
  // Never closed: the system lets go of the lock when the process ends.
  file.release();
  return FolderClaim::kClaimed;
}

// Windows folders are guarded by access lists, which nearly always grant
// the user's own folders to them and the administrators alone; a folder
// that others can write to (C:\Users\Public) is chosen knowingly, and
// telling it would mean reading every entry of the list. Not told.
bool folder_open_to_others() {
  return false;
}

Socket::~Socket() {
  if (valid()) closesocket(static_cast<SOCKET>(handle_));
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (valid()) closesocket(static_cast<SOCKET>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

namespace {

SOCKET native(const Socket& socket) {
  return static_cast<SOCKET>(socket.handle());
}

Socket adopt(SOCKET s) {
  return s == INVALID_SOCKET ? Socket() : Socket(static_cast<std::intptr_t>(s));
}

bool set_non_blocking(SOCKET s) {
  u_long yes = 1;
  return ioctlsocket(s, FIONBIO, &yes) == 0;
}

}  // namespace

Socket listen_tcp(const std::string& host, int port, int* bound_port) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return Socket();
  const sockets::Addresses addresses = sockets::listening_addresses(host, port);
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    Socket listener = adopt(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (!listener.valid()) continue;
    // Without it another program could bind the same port with SO_REUSEADDR
    // and take the display's requests.
    const BOOL yes = TRUE;
    if (setsockopt(native(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&yes), sizeof yes) != 0 ||
        ::bind(native(listener), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 ||
        ::listen(native(listener), SOMAXCONN) != 0 || !set_non_blocking(native(listener))) {
      continue;
    }
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (getsockname(native(listener), reinterpret_cast<sockaddr*>(&bound), &length) != 0) continue;
    *bound_port = sockets::port_of(bound);
    return listener;
  }
  return Socket();
}

Socket accept_connection(const Socket& listener, std::string* peer_address) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  Socket connection =
      adopt(::accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &length));
  if (connection.valid() && !set_non_blocking(native(connection))) connection = Socket();
  *peer_address = connection.valid() ? sockets::numeric_host(peer, length) : std::string();
  return connection;
}

void wait_sockets(std::vector<SocketWait>& waits, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds(waits.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    fds[i].fd = native(*waits[i].socket);
    fds[i].events = waits[i].for_write ? POLLWRNORM : POLLRDNORM;
  }
  const int n = fds.empty() ? (Sleep(static_cast<DWORD>(timeout.count())), 0)
                            : WSAPoll(fds.data(), static_cast<ULONG>(fds.size()),
                                      static_cast<INT>(timeout.count()));
  for (size_t i = 0; i < waits.size(); ++i) {
    waits[i].ready = n > 0 && fds[i].revents != 0;
  }
}

Transfer receive_some(const Socket& socket, char* data, size_t size) {
  const int n = ::recv(native(socket), data, static_cast<int>(size), 0);
  if (n > 0) return {Transfer::Status::kMoved, static_cast<size_t>(n)};
  if (n == 0) return {size == 0 ? Transfer::Status::kMoved : Transfer::Status::kEnded};
  return {WSAGetLastError() == WSAEWOULDBLOCK ? Transfer::Status::kNothingYet
                                              : Transfer::Status::kFailed};
}

Transfer send_some(const Socket& socket, const char* data, size_t size) {
  const int n = ::send(native(socket), data, static_cast<int>(size), 0);
  if (n >= 0) return {Transfer::Status::kMoved, static_cast<size_t>(n)};
  return {WSAGetLastError() == WSAEWOULDBLOCK ? Transfer::Status::kNothingYet
                                              : Transfer::Status::kFailed};
}

bool reset_on_close(const Socket& socket) {
  linger no_linger{};
  no_linger.l_onoff = 1;
  no_linger.l_linger = 0;
  return setsockopt(native(socket), SOL_SOCKET, SO_LINGER,
                    reinterpret_cast<const char*>(&no_linger), sizeof no_linger) == 0;
}

}  // namespace platform
