/*
 * Defines the single global settings object, starting with its header's defaults.
 */
#include "cli/settings.h"

Settings settings;
