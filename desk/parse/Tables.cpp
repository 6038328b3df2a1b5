/*
 * Holds the fixed catalogue of database tables, with each column's type and meaning, and the
 * checked row writes that parsers make against it. MakeTables builds the list once and AllTables
 * keeps it for the program's life. TableNamed and Table::ColumnIndex find a table and a column by
 * linear search. Row::Set looks up the column by name, checks the value's kind against the
 * column's ColumnType, converts or cleans it where allowed, and stores it at the column's
 * position; Row::Get reads through the same lookup. TableReferenceMarkdown renders the same
 * catalogue as Markdown, so the meaning texts here double as the reference.
 */
#include "parse/Tables.h"

#include <stdexcept>

#include "parse/Text.h"

namespace desk {

namespace {

using T = ColumnType;
// The first column of every table except archives and ingest_errors, linking each row to its
// archive. Each table holds its own copy, with the same name, BigInt type and meaning text.
const Column kArchiveId{"archive_id", T::BigInt, "the archive (archives.id)"};

// Each entry is a table name, its description, its columns in order, and a list of column names
// taken from that same table. Row::Set and Row::Get store and read at the column's index, so
// column order is row layout: inserting a column moves every later one. Each meaning text is also
// what TableReferenceMarkdown prints.
std::vector<Table> MakeTables()
{
    return {
        {"archives",
         "One row per ingested report archive: who made it, where, when and how.",
         {{"id", T::BigInt, "the archive's number in this database"},
          {"sha256", T::Text, "SHA-256 of the archive file; ingesting the same file again is a no-op"},
          {"file", T::Text, "the absolute path the archive was ingested from"},
          {"file_size", T::BigInt, "bytes of the archive file"},
          {"ingested_at", T::Text, "when it was ingested, UTC, YYYY-MM-DD HH:MM:SS"},
          {"machine", T::Text, "the computer name"},
          {"report_date", T::Text, "when the report was made, local time of the machine, YYYY-MM-DD HH:MM:SS; NULL when only a regional date with day and month undecidable was given (its text is in facts)"},
          {"report_day", T::Integer, "report_date as days since 1970-01-01, for date arithmetic in plain SQL"},
          {"tool_version", T::Text, "version of the Pelmo Helper that made the report"},
          {"windows", T::Text, "Windows version as major.minor.build"},
          {"windows_major", T::Integer, "Windows major version"},
          {"windows_build", T::Integer, "Windows build number"},
          {"windows_name", T::Text, "the OS name line of the report"},
          {"bits", T::Integer, "64 or 32: the bitness of Windows (the run record's, else the main report's OS Type)"},
          {"elevated", T::Integer, "1 when the report was made elevated, 0 when not, NULL when not known"},
          {"user_name", T::Text, "the user that ran the tool"},
          {"memory_mb", T::BigInt, "physical memory, MB"},
          {"memory_free_mb", T::BigInt, "free physical memory, MB"},
          {"disk_total_gb", T::Real, "size of the system drive, GB"},
          {"disk_free_gb", T::Real, "free space of the system drive for the user, GB"},
          {"complete", T::Integer, "1 when every member was read whole, 0 when some were refused or taken in part (see ingest_errors)"},
          {"build", T::Text, "the Helper's build: i686 or x86_64; NULL for Helpers that did not say"},
          {"parser_version", T::Integer, "the version of the parsers that read the archive (see reparse)"}},
         {"machine"}},
        {"members",
         "Every member of an archive as its central directory lists it.",
         {kArchiveId,
          {"name", T::Text, "member name, UTF-8"},
          {"size", T::BigInt, "inflated bytes"},
          {"packed_size", T::BigInt, "compressed bytes"},
          {"crc32", T::BigInt, "CRC-32 as stored"},
          {"modified", T::Text, "the member's DOS date and time as written (the file's last-write time in the machine's local time), YYYY-MM-DD HH:MM:SS; never shifted by the reader's time zone"},
          {"modified_day", T::Integer, "modified as days since 1970-01-01"},
          {"problem", T::Text, "why the member was not read, NULL when it was"}},
         {}},
        {"facts",
         "Machine facts, one name and value per line of the OS summary and the run record.",
         {kArchiveId,
          {"source", T::Text, "the member and section, for example Pelmo_Debug_Info.txt or RunInfo.txt [Machine]"},
          {"name", T::Text, "the label"},
          {"value", T::Text, "the value as written"}},
         {}},
        {"product_files",
         "Product files: the manifest in Pelmo_Debug_Info.txt and the sections of FilesInfo.txt.",
         {kArchiveId,
          {"source", T::Text, "manifest or FilesInfo.txt"},
          {"product", T::Text, "the product section the file is listed under"},
          {"path", T::Text, "full path of the file on the machine"},
          {"version", T::Text, "file version, NULL when the file has none"},
          {"size", T::BigInt, "bytes"},
          {"version_key", T::Text, "the version with each part as five digits (00009.00000.00000.00010), so versions compare as numbers in plain SQL; NULL when there is none"},
          {"md5", T::Text, "MD5, lower-case hexadecimal; NULL when the Helper could not read the file"},
          {"modified", T::Text, "last-write time as written (the manifest and the Pelmo Gardex section give it, in the machine's regional format)"}},
         {"path"}},
        {"processes",
         "Running processes (Processes.txt, else the process table of Pelmo_Debug_Info.txt).",
         {kArchiveId,
          {"pid", T::BigInt, "process id"},
          {"parent_pid", T::BigInt, "parent process id"},
          {"image", T::Text, "image file name or path"},
          {"command_line", T::Text, "command line, NULL when not readable"},
          {"cpu_percent", T::Real, "CPU share between two samples, percent"},
          {"memory_kb", T::BigInt, "working set, KB"},
          {"user_name", T::Text, "the process's user"},
          {"session", T::Integer, "session id"},
          {"integrity_level", T::Text, "the process's integrity level (Low, Medium, High, System), NULL when not known"},
          {"bits", T::Integer, "32 or 64: the process's bitness, NULL when not known"},
          {"started", T::Text, "when the process started, the machine's local time, YYYY-MM-DD HH:MM:SS; NULL when not known"}},
         {}},
        {"services",
         "Services and drivers of the service control manager.",
         {kArchiveId,
          {"name", T::Text, "display name as listed"},
          {"service_type", T::BigInt, "service type bits"},
          {"start_type", T::Integer, "0 boot, 1 system, 2 automatic, 3 on demand, 4 disabled"},
          {"state", T::Integer, "1 stopped, 2 start pending, 3 stop pending, 4 running, 5-7 paused states"},
          {"exit_code", T::BigInt, "the service's Win32 exit code"},
          {"image_path", T::Text, "image path as stored"},
          {"file_version", T::Text, "version of the image file, NULL when not found"}},
         {"name"}},
        {"autoruns",
         "Programs started with Windows: Run keys, startup folders and the like.",
         {kArchiveId,
          {"location", T::Text, "where the entry is registered"},
          {"name", T::Text, "entry name"},
          {"command", T::Text, "the command as registered"}},
         {}},
        {"browser_helpers",
         "Browser helper objects.",
         {kArchiveId,
          {"clsid", T::Text, "class id"},
          {"name", T::Text, "name"},
          {"path", T::Text, "the registered file"}},
         {}},
        {"security_products",
         "Products registered in Windows Security Center, and firewall profiles.",
         {kArchiveId,
          {"kind", T::Text, "antivirus, antispyware, firewall or firewall profile"},
          {"name", T::Text, "product or profile name"},
          {"enabled", T::Integer, "1 on, 0 off, NULL not known"},
          {"up_to_date", T::Integer, "1 when its definitions are up to date, 0 when not, NULL not known"},
          {"detail", T::Text, "the line as written"}},
         {}},
        {"installed_programs",
         "Installed programs from the uninstall registry export.",
         {kArchiveId,
          {"key", T::Text, "the registry key"},
          {"display_name", T::Text, "DisplayName"},
          {"display_version", T::Text, "DisplayVersion"},
          {"publisher", T::Text, "Publisher"},
          {"install_location", T::Text, "InstallLocation"}},
         {}},
        {"network_interfaces",
         "Network interfaces from the DNS registry export.",
         {kArchiveId,
          {"key", T::Text, "the interface's registry key"},
          {"name", T::Text, "value name"},
          {"value", T::Text, "value data as exported"}},
         {}},
        {"signatures",
         "Signatures and SHA-256 of files that start with Windows, run as services or belong to the product.",
         {kArchiveId,
          {"source", T::Text, "the block the file is listed in"},
          {"path", T::Text, "full path"},
          {"sha256", T::Text, "SHA-256, lower-case hexadecimal; NULL when not read"},
          {"size", T::BigInt, "bytes"},
          {"status", T::Text, "trust status as written (signed, unsigned, bad digest, no file found, ...)"},
          {"signer", T::Text, "signer name"},
          {"issuer", T::Text, "issuer name"},
          {"signing_time", T::Text, "signing time as written"}},
         {"sha256"}},
        {"steps",
         "The gathering steps of the run record, with their outcome and time.",
         {kArchiveId,
          {"name", T::Text, "step name"},
          {"result", T::Text, "Succ or Except"},
          {"ms", T::BigInt, "milliseconds"},
          {"error", T::Text, "the error text of a failed step"}},
         {}},
        {"run_notes",
         "Bounds reached and files left out, from the run record.",
         {kArchiveId,
          {"kind", T::Text, "bound or left out"},
          {"what", T::Text, "the bound or the file"},
          {"reason", T::Text, "why, as written"}},
         {}},
        {"crash_dumps",
         "Crash dumps packed into the archive.",
         {kArchiveId,
          {"name", T::Text, "member name"},
          {"size", T::BigInt, "bytes"},
          {"modified", T::Text, "the member's DOS date and time as written, the machine's local time, YYYY-MM-DD HH:MM:SS"},
          {"modified_day", T::Integer, "modified as days since 1970-01-01"}},
         {}},
        {"scheduled_tasks",
         "Scheduled tasks from task.txt.",
         {kArchiveId,
          {"name", T::Text, "task name"},
          {"next_run", T::Text, "next run time as written"},
          {"status", T::Text, "status as written"}},
         {}},
        {"parse_warnings",
         "Lines a parser could not read, counted per member.",
         {kArchiveId,
          {"member", T::Text, "member name"},
          {"count", T::BigInt, "lines skipped"},
          {"example", T::Text, "the first such line, cut to at most 200 bytes at a character's end"}},
         {}},
        {"findings",
         "Findings of the rules, made by check.",
         {kArchiveId,
          {"rule", T::Text, "rule id"},
          {"severity", T::Text, "critical, warning or info"},
          {"title", T::Text, "the rule's title"},
          {"detail", T::Text, "what the rule found"},
          {"advice", T::Text, "the rule's advice"},
          {"rule_set", T::Text, "the rule set that found it: a digest of its rules' files, so two sets' findings stay apart"},
          {"checked_at", T::Text, "when the rules ran, UTC, YYYY-MM-DD HH:MM:SS"}},
         {"rule"}},
        {"ingest_errors",
         "Archives refused, and members of archives ingested in part, with the reason.",
         {{"file", T::Text, "the archive's path"},
          {"sha256", T::Text, "SHA-256 of the archive, NULL when it could not be read"},
          {"member", T::Text, "the member concerned, NULL for the whole archive"},
          {"error", T::Text, "the reason"},
          {"at", T::Text, "when, UTC"},
          {"parser_version", T::Integer, "the parsers' version that refused it: a refused archive is not read again by the same version unless asked"}},
         {"sha256"}},
    };
}

}  // namespace

const std::vector<Table>& AllTables()
{
    // Built once, on the first call. The vector is never changed afterwards, so references to its
    // tables and columns stay valid for the rest of the program.
    static const std::vector<Table> tables = MakeTables();
    return tables;
}

// A linear search by name; an unknown name throws std::out_of_range rather than returning a
// default table.
const Table& TableNamed(const std::string& name)
{
    for (const Table& t : AllTables())
        if (name == t.name) return t;
    throw std::out_of_range("no table " + name);
}

// Returns the first column with this name, or -1 when the table has none; Set and Get turn -1 into
// a std::logic_error.
int Table::ColumnIndex(const std::string& column) const
{
    // Compares whole names, so the match is exact and case-sensitive.
    for (size_t i = 0; i < columns.size(); ++i)
        if (column == columns[i].name) return int(i);
    return -1;
}

// The switch names all four types; the last return serves only a value outside them.
const char* TypeName(ColumnType t)
{
    switch (t) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::BigInt: return "BIGINT";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    }
    return "TEXT";
}

// Checks a value against the column's type before storing it, and returns the row so calls can
// chain. Text goes only into Text columns. A whole number goes into BigInt as it is, into Real as
// a double, and into Integer only within 32 bits, so 3000000000 throws. A double goes only into
// Real. A Value holding none of these three kinds, such as a default Value(), is stored in any
// column.
Row& Row::Set(const char* column, Value v)
{
    const int i = table->ColumnIndex(column);
    // An unknown column throws before anything is stored, so the row is left unchanged.
    if (i < 0) throw std::logic_error(std::string("no column ") + column + " in " + table->name);
    // The column's declared type, fixed in MakeTables, decides every check below.
    const ColumnType type = table->columns[size_t(i)].type;
    auto wrong = [&](const char* what) {
        return std::logic_error(std::string(what) + " for the " + TypeName(type) + " column " + table->name + "." + column);
    };
    if (auto* t = std::get_if<std::string>(&v)) {
        if (type != ColumnType::Text) throw wrong("text");
        // Text that is not valid UTF-8, or that holds a NUL byte, is replaced by ValidUtf8's
        // result instead of being refused.
        if (!IsValidUtf8(*t) || t->find('\0') != std::string::npos) v = ValidUtf8(*t);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
        if (type == ColumnType::Text) throw wrong("a number");
        // A whole number written to a Real column is stored as a double, so a later Get on that
        // column yields a double, not an int64_t.
        if (type == ColumnType::Real) v = double(*n);
        else if (type == ColumnType::Integer && (*n > INT32_MAX || *n < INT32_MIN)) throw wrong("a 64-bit number");
    } else if (std::holds_alternative<double>(v)) {
        // The conversion does not run the other way: a double written to an Integer or BigInt
        // column throws instead of being truncated.
        if (type != ColumnType::Real) throw wrong("a real");
    }
    // Reached only when the value was accepted or converted, so the stored v may differ from what
    // the caller passed.
    values[size_t(i)] = std::move(v);
    return *this;
}

// Returns a reference into the row's values, using the same column lookup as Set, so an unknown
// column throws std::logic_error.
const Value& Row::Get(const char* column) const
{
    const int i = table->ColumnIndex(column);
    if (i < 0) throw std::logic_error(std::string("no column ") + column + " in " + table->name);
    return values[size_t(i)];
}

// Renders every table as a Markdown heading with its name in code, then its description, then a
// three-column table of column name, SQL type name and meaning.
std::string TableReferenceMarkdown()
{
    std::string out;
    // Tables appear in the order MakeTables lists them, starting with archives.
    for (const Table& t : AllTables()) {
        out += "#### `" + std::string(t.name) + "`\n\n" + t.description + "\n\n| column | type | meaning |\n|---|---|---|\n";
        for (const Column& c : t.columns)
            out += "| `" + std::string(c.name) + "` | " + TypeName(c.type) + " | " + c.meaning + " |\n";
        // A blank line ends each table's block, so the next heading starts a new Markdown
        // paragraph.
        out += "\n";
    }
    return out;
}

}  // namespace desk
