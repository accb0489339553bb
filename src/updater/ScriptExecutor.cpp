#include "updater/ScriptExecutor.h"
