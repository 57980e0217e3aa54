@echo off
rem Startet die Karte auch fuer Geraete im Heimnetz (Tablet, Handy).
"%~dp0Orvek_TSC_Trassenblick.exe" -lan %*
