#include "qz/QZMemberAccount.h"
