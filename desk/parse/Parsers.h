#pragma once
// One parser per member format: each turns the member's decoded lines into
// rows of its tables. A line it cannot read is skipped through ctx.Skip.
#include "parse/Fields.h"
#include "parse/Text.h"

namespace desk {

void ParseMainReport(const DecodedText& text, ParseContext& ctx);   // Pelmo_Debug_Info.txt
void ParseRunInfo(const DecodedText& text, ParseContext& ctx);      // RunInfo.txt
void ParseSignatures(const DecodedText& text, ParseContext& ctx);   // Signatures.txt
void ParseProcesses(const DecodedText& text, ParseContext& ctx);    // Processes.txt
void ParseFilesInfo(const DecodedText& text, ParseContext& ctx);    // FilesInfo.txt
void ParseUninstall(const DecodedText& text, ParseContext& ctx);    // uninstall.txt
void ParseDnsInfo(const DecodedText& text, ParseContext& ctx);      // dnsGetinfo.txt
void ParseTasks(const DecodedText& text, ParseContext& ctx);        // task.txt
void ParseSystemInfo(const DecodedText& text, ParseContext& ctx);   // SystemInfo.txt

}  // namespace desk
