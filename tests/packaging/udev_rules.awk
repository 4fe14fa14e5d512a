# A reader of udev rules files, for the station's rules: checks their syntax
# the way udev's own parser judges it, and plays them on one made-up device.
#
#   awk -f udev_rules.awk FILE...
#       syntax check: one line "FILE:LINE: what is wrong" per fault, exit 1
#       when there is any; then, on a clean file, one line "id VVVV:PPPP" per
#       USB vendor and product ID that a rule matches.
#   awk -v device="ACTION=add SUBSYSTEM=tty KERNEL=ttyUSB0 usb:0403:6001" \
#       -f udev_rules.awk FILE
#       plays the rules on that device: a tty whose USB parent (SUBSYSTEMS
#       "usb") has that idVendor and idProduct ("usb:" left out: no USB
#       parent); prints what the rules gave it, "TAG name" and "ENV k=v",
#       one a line.
#
# A syntax fault is what makes udev drop a line or a file: an unknown key,
# an operator the key does not take, an attribute where none belongs or
# missing where one must be, an unquoted or unterminated value, a missing
# comma between two keys, a GOTO without its LABEL further down. Beyond
# udev: an idVendor or idProduct value must be four lower-case hex digits,
# as sysfs shows them, or it never matches.

function fault(what) {
    printf "%s:%d: %s\n", FILENAME, line_number, what
    faults++
}

# The keys udev knows, with the operators each takes ("m": == and !=,
# "a": =, "A": += and :=, "r": -=) and whether it takes an {attribute}
# ("y" required, "o" optional, "n" none). PROGRAM= is the old spelling of
# PROGRAM==, which udev still takes.
function define_keys(    table, n, i, parts) {
    n = split("ACTION:m:n DEVPATH:m:n KERNEL:m:n SUBSYSTEM:m:n DRIVER:m:n " \
              "KERNELS:m:n SUBSYSTEMS:m:n DRIVERS:m:n ATTRS:m:y TAGS:m:n " \
              "TEST:m:o PROGRAM:ma:n RESULT:m:n CONST:m:y " \
              "NAME:ma:n SYMLINK:maAr:n ENV:maA:y TAG:maAr:n ATTR:ma:y SYSCTL:ma:y " \
              "OWNER:aA:n GROUP:aA:n MODE:aA:n SECLABEL:aA:y RUN:aA:o IMPORT:a:y " \
              "OPTIONS:aA:n LABEL:a:n GOTO:a:n", table, " ")
    for (i = 1; i <= n; i++) {
        split(table[i], parts, ":")
        key_ops[parts[1]] = parts[2]
        key_attr[parts[1]] = parts[3]
    }
}

function op_class(op) {
    if (op == "==" || op == "!=") return "m"
    if (op == "=") return "a"
    if (op == "-=") return "r"
    return "A"
}

# One logical line into the arrays tok_key, tok_attr, tok_op, tok_value;
# returns the number of keys, or -1 after a fault.
function tokenize(text,    n, key, attr, op, value) {
    n = 0
    sub(/^[ \t]+/, "", text)
    while (text != "") {
        if (!match(text, /^[A-Z_]+/)) {
            fault("a key expected at '" text "'")
            return -1
        }
        key = substr(text, 1, RLENGTH)
        text = substr(text, RLENGTH + 1)
        attr = ""
        if (match(text, /^\{[^}]*\}/)) {
            attr = substr(text, 2, RLENGTH - 2)
            text = substr(text, RLENGTH + 1)
            if (attr == "") {
                fault(key " with an empty {attribute}")
                return -1
            }
        }
        sub(/^[ \t]+/, "", text)
        if (!match(text, /^(==|!=|\+=|-=|:=|=)/)) {
            fault("no operator after " key)
            return -1
        }
        op = substr(text, 1, RLENGTH)
        text = substr(text, RLENGTH + 1)
        sub(/^[ \t]+/, "", text)
        if (!match(text, /^e?"([^"\\]|\\.)*"/)) {
            fault("the value of " key " is not in double quotes, or has no closing quote")
            return -1
        }
        value = substr(text, 1, RLENGTH)
        sub(/^e/, "", value)
        value = substr(value, 2, length(value) - 2)
        text = substr(text, RLENGTH + 1)
        n++
        tok_key[n] = key; tok_attr[n] = attr; tok_op[n] = op; tok_value[n] = value
        if (!(key in key_ops)) {
            fault("unknown key " key)
            return -1
        }
        if (index(key_ops[key], op_class(op)) == 0) {
            fault(key " does not take the operator " op)
            return -1
        }
        if (key_attr[key] == "y" && attr == "") {
            fault(key " needs an {attribute}")
            return -1
        }
        if (key_attr[key] == "n" && attr != "") {
            fault(key " takes no {attribute}")
            return -1
        }
        if (key == "ATTRS" && (attr == "idVendor" || attr == "idProduct") &&
            value !~ /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$/) {
            fault("ATTRS{" attr "} \"" value "\" is not four lower-case hex digits")
            return -1
        }
        if (match(text, /^[ \t]*,[ \t]*/)) {
            text = substr(text, RLENGTH + 1)
            if (text == "") {
                fault("a comma at the end of the line")
                return -1
            }
        } else if (text ~ /^[ \t]*$/) {
            text = ""
        } else {
            fault("no comma between " key " and '" text "'")
            return -1
        }
    }
    return n
}

# udev's patterns: shell globs (* ? [...]) with | between alternatives.
function glob_matches(pattern, text,    n, i, alternatives, re) {
    n = split(pattern, alternatives, "|")
    if (n == 0) return text == ""
    for (i = 1; i <= n; i++) {
        re = alternatives[i]
        gsub(/[.+^$(){}\\]/, "\\\\&", re)
        gsub(/\*/, ".*", re)
        gsub(/\?/, ".", re)
        if (text ~ ("^" re "$")) return 1
    }
    return 0
}

function matches(pattern, op, text) {
    return (op == "==") == glob_matches(pattern, text)
}

# Plays the line's keys on the device; returns the LABEL to go to, "" to go
# on with the next line.
function play(n,    i, key, goto_label, parent_keys, parent_ok) {
    parent_keys = 0
    for (i = 1; i <= n; i++) {
        key = tok_key[i]
        if (op_class(tok_op[i]) != "m") continue
        if (key == "ACTION" || key == "SUBSYSTEM" || key == "KERNEL") {
            if (!matches(tok_value[i], tok_op[i], dev[key])) return ""
        } else if (key == "ENV") {
            if (!matches(tok_value[i], tok_op[i], env[tok_attr[i]])) return ""
        } else if (key == "TAG") {
            if (!matches(tok_value[i], tok_op[i], (tok_value[i] in tags) ? tok_value[i] : "")) return ""
        } else if (key == "SUBSYSTEMS" || key == "ATTRS") {
            parent_keys++
        } else {
            return ""
        }
    }
    # The S keys of one line match together on the device's USB parent.
    if (parent_keys > 0) {
        if (!has_usb_parent) return ""
        for (i = 1; i <= n; i++) {
            if (tok_key[i] == "SUBSYSTEMS")
                parent_ok = matches(tok_value[i], tok_op[i], "usb")
            else if (tok_key[i] == "ATTRS" && tok_attr[i] == "idVendor")
                parent_ok = matches(tok_value[i], tok_op[i], usb_vendor)
            else if (tok_key[i] == "ATTRS" && tok_attr[i] == "idProduct")
                parent_ok = matches(tok_value[i], tok_op[i], usb_product)
            else if (tok_key[i] == "ATTRS")
                parent_ok = matches(tok_value[i], tok_op[i], "")
            else
                continue
            if (!parent_ok) return ""
        }
    }
    goto_label = ""
    for (i = 1; i <= n; i++) {
        key = tok_key[i]
        if (op_class(tok_op[i]) == "m") continue
        if (key == "TAG" && tok_op[i] == "-=") delete tags[tok_value[i]]
        else if (key == "TAG") tags[tok_value[i]] = 1
        else if (key == "ENV") env[tok_attr[i]] = tok_value[i]
        else if (key == "GOTO") goto_label = tok_value[i]
    }
    return goto_label
}

function end_of_line(text,    n, i, j) {
    n = tokenize(text)
    if (n < 0) return
    rules++
    for (i = 1; i <= n; i++) {
        if (tok_key[i] == "LABEL") label_at[tok_value[i]] = rules
        if (tok_key[i] == "GOTO") { gotos++; goto_label_of[gotos] = tok_value[i]; goto_at[gotos] = rules; goto_line[gotos] = line_number; goto_file[gotos] = FILENAME }
    }
    vendor = ""; product = ""
    for (i = 1; i <= n; i++) {
        if (tok_key[i] == "ATTRS" && tok_attr[i] == "idVendor" && tok_op[i] == "==") vendor = tok_value[i]
        if (tok_key[i] == "ATTRS" && tok_attr[i] == "idProduct" && tok_op[i] == "==") product = tok_value[i]
    }
    if (vendor != "" && product != "") ids[vendor ":" product] = 1
    # Kept for the play: the rules in order.
    rule_count[rules] = n
    for (j = 1; j <= n; j++) {
        rule_key[rules, j] = tok_key[j]; rule_attr[rules, j] = tok_attr[j]
        rule_op[rules, j] = tok_op[j]; rule_value[rules, j] = tok_value[j]
    }
}

BEGIN {
    define_keys()
    faults = 0; rules = 0; gotos = 0; pending = ""
}

FNR == 1 { line_number = 0; pending = "" }

{
    line_number = FNR
    text = $0
    if (pending == "" && text ~ /^[ \t]*(#|$)/) next
    if (text ~ /\\$/) {
        pending = pending substr(text, 1, length(text) - 1)
        next
    }
    text = pending text
    pending = ""
    end_of_line(text)
}

END {
    for (i = 1; i <= gotos; i++) {
        if (!(goto_label_of[i] in label_at) || label_at[goto_label_of[i]] <= goto_at[i]) {
            printf "%s:%d: GOTO=\"%s\" has no LABEL after it\n", goto_file[i], goto_line[i], goto_label_of[i]
            faults++
        }
    }
    if (faults > 0) exit 1
    if (device == "") {
        for (id in ids) print "id " id
        exit 0
    }

    n = split(device, words, " ")
    has_usb_parent = 0
    for (i = 1; i <= n; i++) {
        if (words[i] ~ /^usb:/) {
            split(words[i], id_parts, ":")
            has_usb_parent = 1; usb_vendor = id_parts[2]; usb_product = id_parts[3]
        } else {
            split(words[i], pair, "=")
            dev[pair[1]] = pair[2]
        }
    }
    r = 1
    while (r <= rules) {
        for (j = 1; j <= rule_count[r]; j++) {
            tok_key[j] = rule_key[r, j]; tok_attr[j] = rule_attr[r, j]
            tok_op[j] = rule_op[r, j]; tok_value[j] = rule_value[r, j]
        }
        target = play(rule_count[r])
        r = (target != "") ? label_at[target] : r + 1
    }
    for (tag in tags) print "TAG " tag
    for (key in env) print "ENV " key "=" env[key]
}
