// Passwords given on the tool's own command line (-db-root-pw, db-sync's
// -p and -peerpass, the password in a -slave login) stay readable by every
// user in the process list for as long as the tool runs. Once the words
// have been copied, the tool blanks those values in its argument memory,
// as database clients do.
#pragma once

namespace nvx::pavra2 {

// Overwrites, in place, every secret value among argv[1..argc-1] with 'x'
// characters: the value of a password option (separate word or after "="),
// and the password part of a login option ("user:PASS@host").
void HideSecretArguments(int argc, char** argv);

}  // namespace nvx::pavra2
