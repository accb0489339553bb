#include "ui/HeadlessUpdaterDisplay.h"
