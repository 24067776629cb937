' Calls the click-to-call object as a web page's VBScript does, created by
' its version-independent ProgID: StartCall for every number of the table
' (the first argument: numbers.txt), then StartPhoneConference 7. Prints one
' line per call: "<call><TAB><argument><TAB><HRESULT, 8 hex digits>".
Option Explicit

Dim phone, fso, table, line, fields
Set phone = CreateObject("INemraExtensionProvider.Phone")
Set fso = CreateObject("Scripting.FileSystemObject")
Set table = fso.OpenTextFile(WScript.Arguments(0), 1)
Do Until table.AtEndOfStream
    line = table.ReadLine
    If Len(line) > 0 And Left(line, 1) <> "#" Then
        fields = Split(line, vbTab)
        Report "StartCall", fields(0), Dial(fields(0))
    End If
Loop
table.Close
Report "StartPhoneConference", 7, Conference(7)

Function Dial(number)
    On Error Resume Next
    phone.StartCall number
    Dial = Err.Number
End Function

Function Conference(argument)
    On Error Resume Next
    phone.StartPhoneConference argument
    Conference = Err.Number
End Function

Sub Report(name, argument, code)
    WScript.Echo name & vbTab & argument & vbTab & Right("0000000" & Hex(code), 8)
End Sub
