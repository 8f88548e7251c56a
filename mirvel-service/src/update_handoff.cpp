#include "update_handoff.h"

namespace mirvel::service {

UpdateHandoff update_handoff_unavailable() {
  return UpdateHandoff{
      [](const pipe::UpdateRequest&) -> std::variant<UpdateChanges, std::string> {
        return std::string("обновление этой сборкой службы не поддерживается");
      },
      [](bool) {},
  };
}

}  // namespace mirvel::service
