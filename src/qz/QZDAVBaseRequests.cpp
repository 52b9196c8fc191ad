#include "qz/QZDAVBaseRequests.h"
