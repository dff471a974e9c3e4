// Text: escapes, building, comparing, changing one character in place, continued lines,
// multi-line literals and interpolations nested inside interpolations.

print("sw-core-1");
print("rack 4\nunit 12 \\ rear");           // a line break and a backslash
print("port \x47i0/1");                     // two hex digits
print("warning sign: \u26A0");              // four hex digits
print("antenna: \U0001F4E1");               // eight hex digits
print("edge" + "-" + "7");                  // built from pieces
print("core" < "edge");                     // compared character by character
print("Core" >= "core");                    // capitals come first
print("VLAN " + 42);                        // a number joined to a text

let banner = "\u26A0 link down: eth0 \U0001F50C";
print(`characters: ${banner.len}`);         // each code point counts once

banner[banner.len - 3] = '3';               // the interface number, three from the end
print(`Fixed: ${banner}`);

let note = "the uplink of this site \
            runs over a leased line";
print(`Note: ${note}`);

let block = `ports:
    Gi0/1 "uplink" \t\x20
    Gi0/2 "spare"`;
print(block);

let summary = `Site ${
    let site = `fra-${let rack = "r" + 4; rack}`;
    site.to_upper()
} holds ${2 * 24} ports`;
print(summary);
