// Where the password comes from. Never the command line: --password-file FILE (its first
// line), else $SELVAR_PASSWORD, else a prompt on the terminal with echo off. The password is
// handed to the session and never printed, logged or put in JSON.
#pragma once

#include <string>

#include "Options.h"

// Throws UsageError when there is no password to be had (no file, no variable, no terminal)
// or the file cannot be read.
std::string obtainPassword(const CommonOptions& options, const std::string& user, const std::string& where);
