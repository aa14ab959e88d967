#include "conversion/word.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "conversion/os.hpp"
#include "conversion/warm.hpp"

namespace pelmora {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kPdfMagic = "%PDF-";

void append_single_quoted_body(std::string& out, std::string_view text) {
  // PowerShell ends a single-quoted literal at ' and at the typographic quotes U+2018..U+201B;
  // doubling any of them keeps it inside the literal.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80') {
      auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string_view quote = text.substr(i, 3);
        out += quote;
        out += quote;
        i += 2;
        continue;
      }
    }
    out += c;
  }
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_pdf(const shell::Bytes& b) {
  return b.size() >= kPdfMagic.size() &&
         std::string_view(reinterpret_cast<const char*>(b.data()), kPdfMagic.size()) == kPdfMagic;
}

}  // namespace

WorkFiles work_files_in(const std::filesystem::path& temp_folder) {
  auto folder = temp_folder / kWorkFolderName;
  return {folder, folder / kDocxName, folder / kPdfName};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k, ++j) {
      if (j >= n) {
        valid = false;
        break;
      }
      auto c = static_cast<unsigned char>(bytes[j]);
      bool ok = k == 1 ? (c >= lo && c <= hi) : is_cont(c);
      if (!ok) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;  // one replacement for the valid prefix read so far
      i = j;
    }
  }
  return out;
}

std::string word_script(std::string_view docx_text, std::string_view pdf_text) {
  std::string s =
      "$ErrorActionPreference = 'Stop'; $w = $null; $d = $null; try { "
      "$before = @(Get-Process -Name WINWORD -ErrorAction Ignore | ForEach-Object { $_.Id }); "
      "try { $w = New-Object -ComObject Word.Application } catch { "
      "if ($_.FullyQualifiedErrorId -match '^(CannotLoadComObjectType|NoCOMClassIdentified),' "
      "-or $_.Exception.HResult -eq -2147221164) { exit " +
      std::to_string(kWordNotInstalledExit) +
      " }; throw }; "
      "Get-Process -Name WINWORD -ErrorAction Ignore | Where-Object { $before -notcontains $_.Id } "
      "| ForEach-Object { [Console]::Out.WriteLine('WINWORD ' + $_.Id) }; "
      // wdAlertsNone, msoAutomationSecurityForceDisable.
      "$w.Visible = $false; $w.DisplayAlerts = 0; $w.AutomationSecurity = 3; $m = [Type]::Missing; "
      // FileName, ConfirmConversions, ReadOnly, AddToRecentFiles, ... OpenAndRepair, ...,
      // NoEncodingDialog.
      "$d = $w.Documents.Open('";
  append_single_quoted_body(s, docx_text);
  s += "', $false, $true, $false, $m, $m, $m, $m, $m, $m, $m, $m, $false, $m, $true); $d.SaveAs('";
  append_single_quoted_body(s, pdf_text);
  // 17: wdFormatPDF; 0: wdDoNotSaveChanges.
  s += "', 17) } catch { $e = $_.Exception; if ($e.InnerException) { $e = $e.InnerException }; "
       "[Console]::Error.Write(($e.Message -replace '\\s+', ' ').Trim()); exit 1 } finally { "
       "if ($d) { try { $d.Close(0) } catch {} }; if ($w) { try { $w.Quit(0) } catch {} } }";
  return s;
}

ConverterCommand powershell_word_command(std::string_view docx_text, std::string_view pdf_text, std::string program) {
  return {std::move(program), {"-NoProfile", "-NonInteractive", "-Command", word_script(docx_text, pdf_text)}};
}

ConverterCommand powershell_word_command(const WorkFiles& files, std::string program) {
  return powershell_word_command(path_text(files.docx), path_text(files.pdf), std::move(program));
}

std::string file_url(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.generic_string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}


ConverterCommand libreoffice_command(const WorkFiles& files, const std::filesystem::path& profile) {
  return {"soffice",
          {"-env:UserInstallation=" + file_url(profile.empty() ? files.folder / "libreoffice-profile" : profile),
           "--headless", "--norestore",
           "--nolockcheck", "--convert-to", "pdf", "--outdir", files.folder.string(), files.docx.string()}};
}

std::chrono::milliseconds conversion_limit() { return std::chrono::seconds(PELMORA_CONVERSION_TIMEOUT_S); }

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

namespace {

// "120 s", "0,5 s": whole seconds, else tenths with a decimal comma.
std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  auto tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " s";
}

}  // namespace

std::string converter_timed_out_error(std::chrono::milliseconds limit) {
  return std::string(kConversionFailed) + "o conversor não terminou em " + seconds_text(limit) + " e foi encerrado.";
}

std::string work_folder_busy_error(std::chrono::milliseconds limit) {
  return std::string(kConversionFailed) + "outra conversão ocupou a pasta de trabalho por mais de " +
         seconds_text(limit) + ".";
}

std::string pdf_not_generated_error(const std::string& /*read_error*/) {
  return "PDF não foi gerado. Verifique se o Microsoft Word está instalado.";
}

shell::Result<shell::Bytes> convert_with_word(shell::Bytes docx, const Converter& converter) {
  // Bytes that cannot be a DOCX never reach the converter, which would take them for text.
  if (auto refused = docx_refusal(docx); !refused.empty()) return shell::err(std::move(refused));

  auto temp = converter.temp_folder();
  if (!temp) throw std::runtime_error("the system reports no temporary folder");
  WorkFiles files = work_files_in(std::filesystem::absolute(*temp));

  // One conversion at a time uses the work files. Conversions of this program take turns without
  // a bound, since each holds the files for a bounded time; the folder's lock, shared with other
  // instances that may not bound theirs, is waited for at most the limit. Both last until the
  // folder object goes, after the files are removed.
  static std::mutex turn;
  std::unique_lock<std::mutex> my_turn(turn);
  // A conversion whose limit counts from its call has only what is left of it.
  auto within_call = [&](std::chrono::milliseconds limit) {
    return converter.deadline ? std::min(limit, time_left(*converter.deadline)) : limit;
  };
  auto folder = os::WorkFolder::open(files.folder);
  if (!folder) return shell::err(folder.error());
  auto locked = folder->lock(within_call(converter.limit));
  if (!locked) return shell::err(locked.error());
  if (!*locked) return shell::err(work_folder_busy_error(converter.limit));

  // A work file another program holds (a converter of an earlier run) fails the conversion.
  auto work_file_failure = [](const std::string& text) { return shell::err(std::string(kConversionFailed) + text); };
  if (auto written = folder->write_file(kDocxName, docx); !written) return work_file_failure(written.error());
  shell::Bytes().swap(docx);
  // A PDF left by an earlier failure must not pass for this conversion's.
  if (auto removed = folder->remove_file(kPdfName); !removed) return work_file_failure(removed.error());

  // The limit bounds the whole conversion: a kept converter may use half of it, so that a cold
  // one still has time when the kept one fails or hangs.
  const auto deadline = std::chrono::steady_clock::now() + within_call(converter.limit);
  if (converter.warm && converter.warm->convert(files, within_call(converter.limit) / 2)) {
    auto pdf = folder->read_file(kPdfName);
    if (pdf && is_pdf(*pdf)) {
      (void)folder->remove_file(kDocxName);
      (void)folder->remove_file(kPdfName);
      return std::move(pdf).value();
    }
    converter.warm->end();
  }
  // No warm converter, or it failed: one started for this conversion alone, with a clean slate.
  if (converter.warm) {
    if (auto removed = folder->remove_file(kPdfName); !removed) return work_file_failure(removed.error());
  }
  const auto left = time_left(deadline);
  if (left == std::chrono::milliseconds(0)) return shell::err(converter_timed_out_error(converter.limit));
  auto child = os::run_child(converter.command(files), left);
  if (!child) return shell::err(child.error());
  // What the converter started outside its group (Word) ends with a failed conversion, so that
  // it holds no work file when the next one starts: at once past the deadline, else after a
  // moment to quit by itself.
  auto failed = [&](std::string text, std::chrono::milliseconds grace = std::chrono::seconds(2)) {
    if (child->end_reported) child->end_reported(grace);
    return shell::err(std::move(text));
  };
  if (child->timed_out) return failed(converter_timed_out_error(converter.limit), std::chrono::milliseconds(0));
  if (!child->success) {
    if (converter.not_installed_exit >= 0 && child->exit_code == converter.not_installed_exit)
      return failed(pdf_not_generated_error("not installed"));
    const auto& e = child->standard_error;
    return failed(std::string(kConversionFailed) +
                  utf8_lossy(std::string_view(reinterpret_cast<const char*>(e.data()), e.size())));
  }

  auto pdf = folder->read_file(kPdfName);
  if (!pdf) return failed(pdf_not_generated_error(pdf.error()));
  // A converter may end with 0 and leave something that is not a PDF.
  if (!is_pdf(*pdf)) return failed(pdf_not_generated_error("not a PDF"));

  (void)folder->remove_file(kDocxName);
  (void)folder->remove_file(kPdfName);
  return std::move(pdf).value();
}

shell::Result<shell::Bytes> convert_with_word(shell::Bytes docx) {
  return convert_with_word(std::move(docx), platform_converter());
}

shell::Result<shell::Bytes> conversion_job(shell::Bytes docx, const Converter& converter) {
  return convert_with_word(std::move(docx), converter);
}

shell::Result<shell::Bytes> conversion_job(shell::Bytes docx) { return convert_with_word(std::move(docx)); }

}  // namespace pelmora
