// Scratch folders and file helpers for tests.
#pragma once

#include <string>

#include "platform/win.h"

namespace pelmo::test {

// A fresh folder below the user's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Full path with trailing backslash.
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

void WriteBytes(const std::wstring& path, const std::string& bytes);
std::string ReadBytes(const std::wstring& path);
// The whole file an open handle (read and write) holds, and its rewriting
// in place, for tests that change a file the code under test holds.
std::string ReadBytes(HANDLE file);
void WriteBytes(HANDLE file, const std::string& bytes);
// Deletes a tree without the shell (test clean-up only).
void DeleteTree(const std::wstring& path);
// True when the tests run under Wine, where some of Windows' answers
// cannot be had (access lists kept on files, among others).
bool UnderWine();

}  // namespace pelmo::test

namespace pelmo::test {
// Makes a directory symbolic link; false where the platform cannot (Wine 8
// reports success without making one, so the result is checked).
bool MakeDirectoryLink(const std::wstring& link, const std::wstring& target);
// A part of the folder links the host made for this test run (ctest's
// links.setup, named by PELMO_LINK_FIXTURE), as a Windows path with a
// trailing backslash; empty when there is none. Wine cannot make links
// itself, but shows a host's link to a folder as a reparse point.
std::wstring HostLinkFixture(const std::wstring& part);
}  // namespace pelmo::test
