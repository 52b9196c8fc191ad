#include "qz/QZDataFromFile.h"
