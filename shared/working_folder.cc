/*
 * Takes the program's lock on the folder and turns the answer into going on silently, throwing, or
 * going on after a warning. Unless it throws, it then checks whether others can write to the
 * folder.
 */
#include "shared/working_folder.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "shared/console.h"
#include "shared/platform.h"

namespace working_folder {

void claim(const std::string& program) {
  std::string why;
  switch (platform::claim_folder(program + ".lock", &why)) {
    case platform::FolderClaim::kClaimed:
      break;
    case platform::FolderClaim::kTaken: {
      // Two copies would put every text on the sign twice.
      std::error_code error;
      // With an error code, a failed lookup gives an empty path instead of its own exception, and
      // the message then leaves the folder out.
      const std::string folder = std::filesystem::current_path(error).u8string();
      throw std::runtime_error(program + " już działa w tym folderze" +
                               (folder.empty() ? "" : " (" + folder + ")") +
                               "; drugi nie zostanie uruchomiony.");
    }
    case platform::FolderClaim::kUnchecked:
      console::write_error("Uwaga: nie można sprawdzić, czy w tym folderze działa już " + program +
                           " (" + program + ".lock: " + why + ").");
      break;
  }
  if (platform::folder_open_to_others()) {
    console::write_error(
        "Uwaga: do tego folderu mogą zapisywać inni użytkownicy; ich pliki zostaną odrzucone.");
  }
}

}  // namespace working_folder
