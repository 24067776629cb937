// Calls the click-to-call object as a web page's JScript does, created by
// the ProgID of its current version: StartCall for every number of the
// table (the first argument: numbers.txt), then StartPhoneConference(7).
// Prints one line per call: "<call><TAB><argument><TAB><HRESULT, 8 hex
// digits>".
var phone = new ActiveXObject("INemraExtensionProvider.Phone.1");
var fso = new ActiveXObject("Scripting.FileSystemObject");
var table = fso.OpenTextFile(WScript.Arguments(0), 1);
while (!table.AtEndOfStream) {
    var line = table.ReadLine();
    if (line.length > 0 && line.charAt(0) != "#") {
        var number = line.split("\t")[0];
        report("StartCall", number, outcome(function () { phone.StartCall(number); }));
    }
}
table.Close();
report("StartPhoneConference", 7, outcome(function () { phone.StartPhoneConference(7); }));

// The HRESULT a call failed with, 0 when it succeeded.
function outcome(call) {
    try {
        call();
        return 0;
    } catch (e) {
        return e.number;
    }
}

function report(name, argument, code) {
    var hex = (code < 0 ? code + 0x100000000 : code).toString(16).toUpperCase();
    while (hex.length < 8)
        hex = "0" + hex;
    WScript.Echo(name + "\t" + argument + "\t" + hex);
}
