#include "qz/QZAccount.h"
