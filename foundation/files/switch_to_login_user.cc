#include "foundation/files/switch_to_login_user.h"

#include <unistd.h>

namespace VORERaruz {

SwitchToLoginUser::SwitchToLoginUser() : geteuidAtStart_(geteuid()) {
  found_ = GetConsoleUser(user_);
}

}  // namespace VORERaruz
