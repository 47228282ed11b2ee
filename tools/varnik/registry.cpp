// SPDX-License-Identifier: MIT
// The registry of command tables, and the bash completion made from the
// command tree they build.
#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "commands.h"

namespace varnik::tool {

namespace {

std::vector<std::pair<int, AddCommands>>& tables() {
    static std::vector<std::pair<int, AddCommands>> t;
    return t;
}

std::map<const CLI::App*, std::vector<std::string>>& command_words() {
    static std::map<const CLI::App*, std::vector<std::string>> m;
    return m;
}
std::map<const CLI::Option*, std::vector<std::string>>& value_words() {
    static std::map<const CLI::Option*, std::vector<std::string>> m;
    return m;
}

struct Node {
    std::string path;  // subcommand names from the top, joined by spaces
    std::vector<std::string> subs, opts, vals, words;
    std::vector<std::pair<std::string, std::vector<std::string>>> values;  // option -> its words
};

void walk(const CLI::App& app, const std::string& path, std::vector<Node>& out) {
    Node n;
    n.path = path;
    for (const CLI::Option* o : app.get_options()) {
        if (!o->nonpositional()) continue;
        std::vector<std::string> names;
        for (const auto& s : o->get_snames()) names.push_back("-" + s);
        for (const auto& l : o->get_lnames()) names.push_back("--" + l);
        const auto words = value_words().find(o);
        for (const auto& name : names) {
            n.opts.push_back(name);
            if (o->get_expected_min() > 0) n.vals.push_back(name);
            if (words != value_words().end()) n.values.emplace_back(name, words->second);
        }
    }
    if (const auto w = command_words().find(&app); w != command_words().end()) n.words = w->second;
    std::vector<const CLI::App*> subs = app.get_subcommands([](const CLI::App*) { return true; });
    for (const CLI::App* s : subs) n.subs.push_back(s->get_name());
    out.push_back(n);
    for (const CLI::App* s : subs) walk(*s, path.empty() ? s->get_name() : path + " " + s->get_name(), out);
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
    return s;
}

}  // namespace

CommandTable::CommandTable(int order, AddCommands add) { tables().emplace_back(order, add); }

void complete_with(const CLI::App* cmd, std::vector<std::string> words) {
    command_words()[cmd] = std::move(words);
}
void complete_with(const CLI::Option* opt, std::vector<std::string> words) {
    value_words()[opt] = std::move(words);
}

void add_all_commands(Cli& cli) {
    auto t = tables();
    std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, add] : t) add(cli);
}

// The script's part that does not depend on the command table: the walk
// along the words typed and the choice of what to offer.
constexpr const char* kScriptBody =
    "_varnik() {\n"
    "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
    "    local path=\"\" i w subs opts vals words values global_opts global_vals\n"
    "    _varnik_node \"\"\n"
    "    global_opts=$opts global_vals=$vals\n"
    "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
    "        w=${COMP_WORDS[i]}\n"
    "        _varnik_node \"$path\"\n"
    "        if [[ \" $vals $global_vals \" == *\" $w \"* ]]; then\n"
    "            ((i++))\n"
    "        elif [[ $w != -* && \" $subs \" == *\" $w \"* ]]; then\n"
    "            path=${path:+$path }$w\n"
    "        fi\n"
    "    done\n"
    "    _varnik_node \"$path\"\n"
    "    COMPREPLY=()\n"
    "    if ((COMP_CWORD > 1)) && [[ \" $vals $global_vals \" == *\" $prev \"* ]]; then\n"
    "        values=$(_varnik_values \"$path\" \"$prev\")\n"
    "        if [[ $prev == --board ]]; then\n"
    "            COMPREPLY=($(compgen -d -- \"$cur\"))\n"
    "        elif [[ -n $values ]]; then\n"
    "            COMPREPLY=($(compgen -W \"$values\" -- \"$cur\"))\n"
    "        else\n"
    "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
    "        fi\n"
    "    elif [[ $cur == -* ]]; then\n"
    "        [[ -n $path ]] && opts=\"$opts $global_opts\"\n"
    "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
    "    elif [[ -n $subs$words ]]; then\n"
    "        COMPREPLY=($(compgen -W \"$subs $words\" -- \"$cur\"))\n"
    "        # a FIELD= word goes on with its value, not a space\n"
    "        if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then\n"
    "            compopt -o nospace 2>/dev/null\n"
    "        fi\n"
    "    else\n"
    "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
    "    fi\n"
    "}\n"
    "complete -o filenames -F _varnik varnik\n";

std::string bash_completion(const CLI::App& app) {
    std::vector<Node> nodes;
    walk(app, "", nodes);
    // The top level's options hold everywhere (they fall through): a
    // subcommand's list leaves them out, the script adds them.
    const std::vector<std::string> global = nodes.front().opts;
    for (size_t i = 1; i < nodes.size(); ++i) {
        for (auto* list : {&nodes[i].opts, &nodes[i].vals}) {
            std::erase_if(*list, [&](const std::string& o) {
                return std::find(global.begin(), global.end(), o) != global.end();
            });
        }
    }
    std::string s =
        "# SPDX-License-Identifier: MIT\n"
        "# bash completion for varnik: its commands and options.\n"
        "# Generated by 'varnik completion bash' from the tool's command table.\n"
        "_varnik_node() {\n"
        "    case \"$1\" in\n";
    for (const auto& n : nodes) {
        s += "    \"" + n.path + "\") subs=\"" + join(n.subs) + "\" opts=\"" + join(n.opts) + "\" vals=\"" +
             join(n.vals) + "\" words=\"" + join(n.words) + "\" ;;\n";
    }
    s += "    *) subs=\"\" opts=\"\" vals=\"\" words=\"\" ;;\n"
         "    esac\n"
         "}\n"
         "\n"
         "# The words an option's value takes: _varnik_values PATH OPTION\n"
         "_varnik_values() {\n"
         "    case \"$1|$2\" in\n";
    for (const auto& n : nodes) {
        for (const auto& [opt, words] : n.values)
            s += "    \"" + n.path + "|" + opt + "\") echo \"" + join(words) + "\" ;;\n";
    }
    s += "    esac\n"
         "}\n"
         "\n";
    s += kScriptBody;
    return s;
}

namespace {

void add_completion(Cli& cli) {
    auto shell = std::make_shared<std::string>();
    auto* c = cli.app.add_subcommand("completion", "print a shell completion script (bash)");
    c->add_option("SHELL", *shell, "the shell: bash")->required();
    c->footer("Load it with: source <(varnik completion bash)");
    const CLI::App& root = cli.app;
    cli.on(c, [shell, &root] {
        if (*shell != "bash") throw UsageError("completion: '" + *shell + "' is not a shell it knows (bash)");
        // Whether it reached stdout, main tells from the flush at the end.
        (void)std::fputs(bash_completion(root).c_str(), stdout);
    });
}

const CommandTable completion_table(90, add_completion);

}  // namespace

}  // namespace varnik::tool
