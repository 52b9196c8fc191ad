#include "qz/QZDAVPropertiesRequest.h"
