// The command tree and its parser. Flags may stand anywhere among the
// arguments ("--" ends them); "--name=value" and "--name value" both set a
// flag that takes a value, and one-letter flags may be grouped ("-hv").
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "cmd/common/buildinfo/buildinfo.h"
#include "cmd/vek-admind/cmd/cmd.h"

namespace vek::cmd {

namespace {

// A shorthand of 0 means the flag has only its long form. The root's flags all need a letter,
// because fishCompletion writes -s for them without testing it.
struct Flag {
  std::string name;
  char shorthand = 0;
  std::string valueType;  // empty for a switch
  std::string usage;
};

// The parsed command line of one command.
struct Invocation {
  // Borrowed, not copied: an Invocation must not outlive the execute call that builds it.
  const context::Context& ctx;
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // by flag name; switches hold "true" or "false"

  // A missing switch and one set to "false" look the same, so "--help=false" does not ask for
  // help.
  bool IsSet(const std::string& name) const {
    auto it = values.find(name);
    return it != values.end() && it->second == "true";
  }
  // An absent flag and one given an empty value both come back as "", so "stage --key=" is refused
  // as if no key had been given.
  std::string Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
};

// Commands are held by value in their parent's children, while parent is a bare pointer back up.
// The pointers are set by linkParents once the tree is complete; moving a command or growing a
// children vector after that would leave them dangling.
struct Command {
  std::string use = {};  // name, then the argument synopsis
  std::string shortDesc = {};
  std::string longDesc = {};
  std::vector<Flag> flags = {};
  // Refuses the positional arguments before run.
  std::function<errors::Error(const std::vector<std::string>&)> checkArgs = {};
  // Empty for a command that only groups others.
  std::function<errors::Error(Command&, const Invocation&)> run = {};
  std::vector<Command> children = {};
  Command* parent = nullptr;

  // "stage [key]" gives "stage"; without a space, find returns npos and substr keeps the whole
  // text.
  std::string Name() const { return use.substr(0, use.find(' ')); }
  // Climbs to the root, giving for example "korvath-vek-admin completion bash". Before linkParents
  // has run it yields the bare name.
  std::string Path() const { return parent ? parent->Path() + " " + Name() : Name(); }
  const Flag* FindLong(const std::string& name) const {
    for (const auto& f : flags) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  const Flag* FindShort(char c) const {
    for (const auto& f : flags) {
      if (f.shorthand == c) return &f;
    }
    return nullptr;
  }
  // The result points into children and stays valid only while that vector is unchanged.
  Command* Child(const std::string& name) {
    for (auto& c : children) {
      if (c.Name() == name) return &c;
    }
    return nullptr;
  }
  // Children in the order help lists them.
  std::vector<const Command*> Sorted() const {
    // Sorting pointers leaves children in the order in which they were added, and the parent links
    // intact.
    std::vector<const Command*> out;
    for (const auto& c : children) out.push_back(&c);
    std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    return out;
  }
};

// Lays out the usage in sections, each left out when it would be empty. A command with an action
// gets the "[flags]" line and one with children the "[command]" line, so the root, which has no
// action, shows only the second.
std::string usageText(const Command& c) {
  std::string s = "Usage:\n";
  if (c.run) {
    // Uses use rather than Name for the last part, so that the argument synopsis shows:
    // "korvath-vek-admin stage [key] [flags]".
    std::string line = c.parent ? c.parent->Path() + " " + c.use : c.use;
    s += fmt::format("  {} [flags]\n", line);
  }
  if (!c.children.empty()) s += fmt::format("  {} [command]\n", c.Path());
  if (!c.children.empty()) {
    // Column width for the names: at least 11, or the longest name plus one. "completion" has 10
    // letters and so just fills the minimum.
    size_t pad = 11;
    for (const auto& ch : c.children) pad = std::max(pad, ch.Name().size() + 1);
    s += "\nAvailable Commands:\n";
    for (const Command* ch : c.Sorted()) s += fmt::format("  {:<{}} {}\n", ch->Name(), pad, ch->shortDesc);
  }
  if (!c.flags.empty()) {
    // Two passes: the left column is built first to learn its width, then printed padded. For
    // "stage", "  -h, --help" takes 12 characters and "      --key string" 18, so both
    // descriptions start after 18 plus three spaces.
    std::vector<std::string> left;
    size_t width = 0;
    for (const auto& f : c.flags) {
      // The six spaces stand in for "  -h, ", which keeps the long names aligned when a flag has
      // no letter.
      std::string l = f.shorthand ? fmt::format("  -{}, --{}", f.shorthand, f.name) : fmt::format("      --{}", f.name);
      if (!f.valueType.empty()) l += " " + f.valueType;
      width = std::max(width, l.size());
      left.push_back(std::move(l));
    }
    s += "\nFlags:\n";
    for (size_t i = 0; i < c.flags.size(); ++i) s += fmt::format("{:<{}}   {}\n", left[i], width, c.flags[i].usage);
  }
  if (!c.children.empty()) {
    s += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", c.Path());
  }
  return s;
}

std::string helpText(const Command& c) {
  const std::string& desc = c.longDesc.empty() ? c.shortDesc : c.longDesc;
  return desc + "\n\n" + usageText(c);
}

// Splits args into positional arguments and flag values for command c.
errors::Error parseFlags(const Command& c, const std::vector<std::string>& args, Invocation& inv) {
  // The index also moves inside the loop, when a flag takes the following argument as its value. A
  // flag given twice keeps its last value, since each assignment overwrites the map entry.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is positional, even words that begin with a dash; the "--" itself is
    // dropped.
    if (a == "--") {
      inv.args.insert(inv.args.end(), args.begin() + i + 1, args.end());
      break;
    }
    // An empty argument and a lone "-" count as positional, which also guarantees that a[1] exists
    // below.
    if (a.size() < 2 || a[0] != '-') {
      inv.args.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      // Splits at the first "=" only, so "--key=a=b" sets key to "a=b".
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const Flag* f = c.FindLong(name);
      if (!f) return errors::Errorf("unknown flag: --{}", name);
      // A switch never consumes the next argument: in "--help false" the word "false" stays
      // positional. An explicit value must be attached with "=" and be exactly true or false, the
      // two words that IsSet relies on.
      if (f->valueType.empty()) {
        if (value && *value != "true" && *value != "false") {
          return errors::Errorf("invalid argument \"{}\" for \"--{}\" flag", *value, name);
        }
        inv.values[f->name] = value.value_or("true");
      } else if (value) {
        inv.values[f->name] = *value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "--key --help" sets key to
        // "--help" and does not ask for help.
        inv.values[f->name] = args[++i];
      } else {
        return errors::Errorf("flag needs an argument: --{}", name);
      }
      continue;
    }
    // One or more one-letter flags; one that takes a value takes the rest of
    // the word or the next argument.
    for (size_t j = 1; j < a.size(); ++j) {
      const Flag* f = c.FindShort(a[j]);
      if (!f) return errors::Errorf("unknown shorthand flag: '{}' in {}", a[j], a);
      // A switch inside a group takes no value: in "-h=true" the "=" is looked up as the next
      // letter and refused.
      if (f->valueType.empty()) {
        inv.values[f->name] = "true";
        continue;
      }
      if (j + 1 < a.size()) {
        // For a letter k that takes a value, "-kabc" and "-k=abc" both give "abc"; one "=" right
        // after the letter is skipped.
        inv.values[f->name] = a.substr(a[j + 1] == '=' ? j + 2 : j + 1);
      } else if (i + 1 < args.size()) {
        inv.values[f->name] = args[++i];
      } else {
        return errors::Errorf("flag needs an argument: '{}' in -{}", a[j], a[j]);
      }
      // The value has used up the rest of the word, so no further letters may be read from it.
      break;
    }
  }
  return {};
}

Flag helpFlag(const std::string& name) { return Flag{"help", 'h', "", "help for " + name}; }

// The words to offer after each command path ("" for the root, "stage", ...):
// sub-command names, then each flag as -x and --name.
std::vector<std::pair<std::string, std::vector<std::string>>> completionWords(const Command& root) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // A std::function, because the lambda has to call itself by name. It emits one entry per
  // command, parent before children, and keys each by its path without the root's name.
  std::function<void(const Command&, const std::string&)> walk = [&](const Command& c, const std::string& key) {
    std::vector<std::string> words;
    for (const Command* ch : c.Sorted()) words.push_back(ch->Name());
    for (const auto& f : c.flags) {
      if (f.shorthand) words.push_back(fmt::format("-{}", f.shorthand));
      words.push_back("--" + f.name);
    }
    out.emplace_back(key, std::move(words));
    // The root's key is empty, so its children get just their name ("completion") and the next
    // level is joined with a space ("completion bash"). The shell scripts build the same form from
    // the typed words.
    for (const auto& ch : c.children) walk(ch, key.empty() ? ch.Name() : key + " " + ch.Name());
  };
  walk(root, "");
  return out;
}

// The shells' completion scripts: the commands and flags of the tree, by word.
std::string bashCompletion(const Command& root) {
  // One case branch per command path. The branches go in as a format argument, whose own braces
  // are not interpreted again.
  std::string cases;
  for (const auto& [key, words] : completionWords(root)) {
    cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", key, fmt::join(words, " "));
  }
  // Doubled braces come out as single ones in the script. The script joins the words before the
  // cursor that do not start with a dash and looks the result up among the cases. An unknown path,
  // such as "stage" followed by a key, offers no words, and "-o default" then falls back to the
  // shell's own completion.
  return fmt::format(
      "# bash completion for {0}\n"
      "_{1}() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" cmdpath=\"\" w words\n"
      "  for w in \"${{COMP_WORDS[@]:1:COMP_CWORD-1}}\"; do\n"
      "    case \"$w\" in -*) ;; *) cmdpath=\"${{cmdpath:+$cmdpath }}$w\" ;; esac\n"
      "  done\n"
      "  case \"$cmdpath\" in\n"
      "{2}"
      "    *) words=\"\" ;;\n"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _{1} {0}\n",
      root.Name(), "korvath_vek_admin", cases);
}

std::string zshCompletion(const Command& root) {
  std::string cases;
  for (const auto& [key, words] : completionWords(root)) {
    // The "--" keeps compadd from reading offered words such as "-h" as its own options.
    cases += fmt::format("    \"{}\") compadd -- {} ;;\n", key, fmt::join(words, " "));
  }
  // Array indexes in zsh start at 1 and the program name is the first word, so the path is built
  // from word 2 up to the one before the cursor. Filtering by the typed prefix is left to compadd.
  return fmt::format(
      "#compdef {0}\n"
      "_{1}() {{\n"
      "  local cmdpath=\"\" w\n"
      "  for w in \"${{(@)words[2,CURRENT-1]}}\"; do\n"
      "    [[ $w == -* ]] || cmdpath=\"${{cmdpath:+$cmdpath }}$w\"\n"
      "  done\n"
      "  case \"$cmdpath\" in\n"
      "{2}"
      "  esac\n"
      "}}\n"
      "compdef _{1} {0}\n",
      root.Name(), "korvath_vek_admin", cases);
}

// Does not use completionWords: fish takes one "complete" line per word, each with its condition
// and description. The loops cover the root, its commands and their sub-commands, so a deeper tree
// would need another loop.
std::string fishCompletion(const Command& root) {
  std::string s = fmt::format("# fish completion for {0}\ncomplete -c {0} -f\n", root.Name());
  // Inside single quotes fish accepts \' for a quote, so a description containing one does not end
  // the string early.
  auto quote = [](const std::string& t) {
    std::string q = "'";
    for (char ch : t) q += ch == '\'' ? std::string("\\'") : std::string(1, ch);
    return q + "'";
  };
  for (const auto& f : root.flags) {
    s += fmt::format("complete -c {} -n __fish_use_subcommand -s {} -l {} -d {}\n", root.Name(), f.shorthand, f.name,
                     quote(f.usage));
  }
  for (const Command* ch : root.Sorted()) {
    s += fmt::format("complete -c {} -n __fish_use_subcommand -a {} -d {}\n", root.Name(), ch->Name(),
                     quote(ch->shortDesc));
    for (const Command* g : ch->Sorted()) {
      s += fmt::format("complete -c {} -n '__fish_seen_subcommand_from {}' -a {} -d {}\n", root.Name(), ch->Name(),
                       g->Name(), quote(g->shortDesc));
    }
    for (const auto& f : ch->flags) {
      // "-s" is written only for a flag with a letter, and "-r" tells fish that the flag needs a
      // value. "--key" therefore gets "-l key -r" and no "-s".
      s += fmt::format("complete -c {} -n '__fish_seen_subcommand_from {}'{} -l {}{} -d {}\n", root.Name(),
                       ch->Name(), f.shorthand ? fmt::format(" -s {}", f.shorthand) : "", f.name,
                       f.valueType.empty() ? "" : " -r", quote(f.usage));
    }
  }
  return s;
}

std::string powershellCompletion(const Command& root) {
  std::string cases;
  for (const auto& [key, words] : completionWords(root)) {
    // The words are quoted one by one so that PowerShell reads them as strings in the array and
    // not as operators or commands.
    std::vector<std::string> quoted;
    for (const auto& w : words) quoted.push_back("'" + w + "'");
    cases += fmt::format("        '{}' {{ @({}) }}\n", key, fmt::join(quoted, ", "));
  }
  // The word still being typed is taken out of the path, so that the switch sees only the commands
  // before it; that word then filters the offers by prefix.
  return fmt::format(
      "# powershell completion for {0}\n"
      "Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "    $path = ($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ \"$_\" }} |\n"
      "        Where-Object {{ $_ -ne $wordToComplete -and -not $_.StartsWith('-') }}) -join ' '\n"
      "    $words = switch ($path) {{\n"
      "{1}"
      "        default {{ @() }}\n"
      "    }}\n"
      "    $words | Where-Object {{ $_ -like \"$wordToComplete*\" }} |\n"
      "        ForEach-Object {{ [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }}\n"
      "}}\n",
      root.Name(), cases);
}

// The command itself has no run, which makes execute descend to the shell's sub-command, or print
// this help when no shell is named. out is captured by reference and must outlive the tree.
Command completionCommand(std::ostream& out) {
  Command c{.use = "completion",
            .shortDesc = "Generate the autocompletion script for the specified shell",
            .longDesc = fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                                    "See each sub-command's help for details on how to use the generated script.",
                                    kRootName)};
  c.flags = {helpFlag("completion")};
  struct Shell {
    const char* name;
    std::string (*script)(const Command&);
  };
  for (Shell sh : {Shell{"bash", bashCompletion}, Shell{"fish", fishCompletion},
                   Shell{"powershell", powershellCompletion}, Shell{"zsh", zshCompletion}}) {
    Command s{.use = sh.name,
              .shortDesc = fmt::format("Generate the autocompletion script for {}", sh.name),
              .longDesc = fmt::format("Generate the autocompletion script for the {} shell.\n\n"
                                      "To load completions in your current shell session, source the output of\n"
                                      "  {} completion {}",
                                      sh.name, kRootName, sh.name)};
    s.flags = {helpFlag(sh.name)};
    s.checkArgs = [](const std::vector<std::string>& args) -> errors::Error {
      if (!args.empty()) return errors::Errorf("accepts 0 arg(s), received {}", args.size());
      return {};
    };
    // Copied out of the loop variable, which is gone by the time run is called.
    auto script = sh.script;
    s.run = [&out, script](Command& self, const Invocation&) -> errors::Error {
      // The root is looked up when the command runs, since the tree is still being built when this
      // lambda is made. It depends on linkParents having set every parent.
      const Command* root = &self;
      while (root->parent) root = root->parent;
      out << script(*root);
      return {};
    };
    c.children.push_back(std::move(s));
  }
  return c;
}

// The tree: root, start, stage, unstage, then the help and completion
// commands that every tree has.
Command buildTree(const Actions& actions, std::ostream& out) {
  // The lambdas hold actions and out by reference, so both must outlive the returned tree. The
  // root is given no run on purpose of the parser: execute descends only through commands without
  // one.
  Command root{.use = kRootName, .shortDesc = "Korvath VEK Admin CLI"};
  root.flags = {helpFlag(kRootName), Flag{"version", 'v', "", "version for " + std::string(kRootName)}};

  Command start{.use = "start", .shortDesc = "Starts Velmora Admin Service. Must be run as root."};
  start.flags = {helpFlag("start")};
  start.run = [&actions](Command&, const Invocation& inv) -> errors::Error {
    // Calling an empty std::function would throw, so a missing action is turned into an ordinary
    // error.
    if (!actions.start) return errors::New("start is not available");
    return actions.start(inv.ctx);
  };

  Command stage{.use = "stage [key]", .shortDesc = "Stage this device"};
  stage.flags = {helpFlag("stage"), Flag{"key", 0, "string", "Stage key"}};
  stage.checkArgs = [](const std::vector<std::string>& args) -> errors::Error {
    if (args.size() > 1) return errors::Errorf("accepts at most {} arg(s), received {}", 1, args.size());
    return {};
  };
  stage.run = [&actions](Command&, const Invocation& inv) -> errors::Error {
    // The positional key wins over the flag: "stage abc --key def" uses abc. The flag is read only
    // when there is no positional argument at all, so an empty one is refused below even beside
    // "--key".
    std::string key = inv.args.empty() ? inv.Value("key") : inv.args.front();
    if (key.empty()) return errors::New("required flag --key or positional argument [key] is missing");
    return stageService(inv.ctx, key, actions.zeroTouch);
  };

  Command unstage{.use = "unstage", .shortDesc = "Remove staged files from this device"};
  unstage.flags = {helpFlag("unstage")};
  unstage.run = [&actions](Command&, const Invocation& inv) -> errors::Error {
    return unstageService(inv.ctx, actions.zeroTouch);
  };

  Command help{.use = "help [command]",
               .shortDesc = "Help about any command",
               .longDesc = fmt::format("Help provides help for any command in the application.\n"
                                       "Simply type {} help [path to command] for full details.",
                                       kRootName)};
  help.flags = {helpFlag("help")};
  help.run = [&out](Command& self, const Invocation& inv) -> errors::Error {
    // Starts at the parent, the root, and follows the words down, so "help completion bash" prints
    // the help of the bash command.
    Command* c = self.parent;
    for (const auto& word : inv.args) {
      Command* next = c->Child(word);
      if (!next) {
        // An unknown topic is answered with the usage of the deepest command reached and counts as
        // success: "help completion foo" shows the usage of "completion".
        out << fmt::format("Unknown help topic [`{}`]\n", fmt::join(inv.args, " ")) << usageText(*c) << "\n";
        return {};
      }
      c = next;
    }
    out << helpText(*c);
    return {};
  };

  root.children.push_back(std::move(start));
  root.children.push_back(std::move(stage));
  root.children.push_back(std::move(unstage));
  root.children.push_back(completionCommand(out));
  root.children.push_back(std::move(help));
  return root;
}

// Must run after the tree has reached its final place, because it stores the addresses of commands
// inside the children vectors.
void linkParents(Command& c) {
  for (auto& ch : c.children) {
    ch.parent = &c;
    linkParents(ch);
  }
}

// Finds the command that the words of args name and runs it; report names the
// command whose usage goes with an error.
errors::Error execute(const context::Context& ctx, Command& root, const std::vector<std::string>& args,
                      std::ostream& out, Command*& report) {
  Command* c = &root;
  // A working copy, from which the command names are removed so that only flags and arguments
  // reach parseFlags.
  std::vector<std::string> rest = args;
  report = c;
  // Descend while the first word names a child of a command that only groups.
  while (!c->children.empty() && !c->run) {
    // Flags before the command name are passed over and stay in rest: "-h stage" selects "stage"
    // and then shows its help.
    auto word = std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return a == "--" || a.empty() || a[0] != '-'; });
    if (word == rest.end() || *word == "--") break;
    Command* next = c->Child(*word);
    if (!next) return errors::Errorf("unknown command \"{}\" for \"{}\"", *word, c->Path());
    // The lookup has to come before this, as erasing invalidates word; next points into the tree
    // and is not affected.
    rest.erase(word);
    c = next;
    report = c;
  }

  Invocation inv{ctx, {}, {}};
  // Only the flags of the chosen command are known here, so "--version start" fails with an
  // unknown flag.
  if (auto err = parseFlags(*c, rest, inv)) return err;
  // Comes before the argument check and the action, so "stage --help" works without a key.
  if (inv.IsSet("help")) {
    out << helpText(*c);
    return {};
  }
  if (c == &root && inv.IsSet("version")) {
    out << fmt::format("{} version {}\n", root.Name(), buildinfo::Version);
    return {};
  }
  if (!c->run) {
    // Reached by words that the descent did not treat as names, such as a lone "-" or whatever
    // follows "--".
    if (!inv.args.empty()) return errors::Errorf("unknown command \"{}\" for \"{}\"", inv.args.front(), c->Path());
    out << helpText(*c);
    return {};
  }
  if (c->checkArgs) {
    if (auto err = c->checkArgs(inv.args)) return err;
  }
  return c->run(*c, inv);
}

}  // namespace

errors::Error StartServer(const context::Context& ctx, const std::vector<std::string>& args, const Actions& actions,
                          std::ostream& out, std::ostream& err) {
  Command root = buildTree(actions, out);
  // Has to come between building and executing: usage paths, "help" and the completion scripts all
  // climb through parent.
  linkParents(root);
  Command* report = &root;
  // For "stage a b" this prints "Error: accepts at most 1 arg(s), received 2" and the usage of
  // "stage", because report was moved along during the descent.
  if (auto e = execute(ctx, root, args, out, report)) {
    err << "Error: " << e.Message() << "\n" << usageText(*report) << "\n";
    err.flush();
    return errors::Wrap("start server", e);
  }
  out.flush();
  return {};
}

}  // namespace vek::cmd
